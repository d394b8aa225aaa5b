#include "protocol/uServiceRequests.h"

#include <chrono>
#include <thread>

#include "common/uVxUtil.h"
#include "platform/uDeployment.h"

namespace {

void SleepMs(int Ms) {
    if (Ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

// Closes the socket on every way out of an exchange, errors included.
struct TCloseGuard {
    TPlainUDPSocket& Socket;
    ~TCloseGuard() { Socket.CloseSocket(); }
};

} // namespace

TServiceRequests::TServiceRequests(TServiceClientLink& Link) : FLink(Link) {}

TServiceRequests::~TServiceRequests() = default;

void TServiceRequests::CreateServiceSockets(const rServiceSettings& Settings) {
    FSettings = Settings;
    if (FSettings.DefaultServiceHost.empty())
        FSettings.DefaultServiceHost = DeploymentValue("CORVESSA_SERVICE_HOST");
    FAuthSocket = std::make_unique<TPlainUDPSocket>(FSettings.AuthPort);
    try {
        FAuthSocket->SetRemote(TPlainUDPSocket::LookupHostText(FLink.ServiceHost()),
                               FSettings.AuthPort);
    } catch (const Exception&) {
        // An unknown host shows up as a failed port test just below.
    }
    FStampSocket = std::make_unique<TPlainUDPSocket>(FSettings.ForewardPort);
    FValidateSocket = std::make_unique<TPlainUDPSocket>(FSettings.VerifyPort);
    if (!FTrustCheck)
        FTrustCheck = std::make_unique<TTrustCheck>(FSettings.DefaultServiceHost,
                                                    FSettings.TrustPort, FSettings.TrustFileName);
    ConnectionState = csNotChecked;
    CheckServiceConnection();
}

void TServiceRequests::RequireSockets() const {
    if (!FAuthSocket || !FStampSocket || !FValidateSocket || !FTrustCheck)
        throw Exception("Service sockets not created");
}

bool TServiceRequests::PortTest() {
    if (!FAuthSocket) return false;
    bool Ok = false;
    TCloseGuard Guard{*FAuthSocket};
    try {
        FAuthSocket->SetRemote(FLink.ServiceHost(), FSettings.AuthPort);
        FAuthSocket->OpenSocket();
        std::string Reply;
        for (int Exchange = 0; Exchange < 2 && !Ok; ++Exchange) {
            FAuthSocket->Request("PORTTEST", PortTestTimeOutMs, Reply);
            Ok = Reply == "OK";
        }
    } catch (const Exception&) {
        Ok = false;
    }
    return Ok;
}

bool TServiceRequests::CheckServiceConnection() {
    const bool Ok = PortTest();
    if (Ok && ConnectionState == csConnected) return true;
    ConnectionState = Ok ? csConnected : csFailed;
    FLink.ServiceConnectionChanged(Ok);
    return Ok;
}

void TServiceRequests::Authorize(std::string& ReplyHead) {
    RequireSockets();
    static const std::string Failed = "Server Not responding to Authorization Request\r\n";
    std::string Reply;
    {
        TCloseGuard Guard{*FAuthSocket};
        try {
            FAuthSocket->SetRemote(TPlainUDPSocket::LookupHostText(FLink.ServiceHost()),
                                   FSettings.AuthPort);
            FAuthSocket->OpenSocket();
        } catch (const EAbort&) {
            throw;
        } catch (const Exception& E) {
            throw Exception(Failed + E.Message());
        }
        for (int Attempt = 1; Attempt <= Attempts; ++Attempt) {
            // Pacing: the service asked for a gap between authorizations; the user's
            // windows keep working meanwhile.
            while (TransmitCounter.load() > 0) {
                ProcessMessages();
                SleepMs(1);
            }
            TransmitInterval *= 2;
            TransmitCounter.store(TransmitInterval);
            Reply.clear();
            try {
                FAuthSocket->Request("AUTHORIZE", RequestTimeOutMs, Reply);
            } catch (const EAbort&) {
                throw;
            } catch (const Exception& E) {
                SleepMs(RetryPauseMs);
                if (Attempt == Attempts) throw Exception(Failed + E.Message());
            }
            if (Reply == "DENIED") Reply.clear();
            if (!Reply.empty()) break;
        }
    }
    const size_t Blank = Reply.find(' ');
    ReplyHead = Reply.substr(0, Blank);
    StampHost = Blank == std::string::npos ? std::string() : Reply.substr(Blank + 1);
}

void TServiceRequests::RequestStamp(const std::string& AuthCode, const std::string& Recipients,
                                    std::string& Reply) {
    RequireSockets();
    Reply.clear();
    const std::string Text = "STAMP " + AuthCode + ":" + Recipients;
    for (int Attempt = 1; Attempt <= Attempts; ++Attempt) {
        TCloseGuard Guard{*FStampSocket};
        try {
            FStampSocket->SetRemote(StampHost, FSettings.ForewardPort);
            FStampSocket->OpenSocket();
            FStampSocket->Request(Text, RequestTimeOutMs, Reply);
        } catch (const EAbort&) {
            throw;
        } catch (const ERequestTooLong& E) {
            // Sending it again cannot help, and cutting it would stamp the wrong recipients.
            throw ERequestTooLong("Too many recipients for one Stamp Request\r\n" + E.Message());
        } catch (const Exception& E) {
            SleepMs(RetryPauseMs);
            if (Attempt == Attempts)
                throw Exception("No response to Stamp Request\r\n" + E.Message());
        }
        if (!Reply.empty()) break;
    }
}

void TServiceRequests::ValidateStamp(const std::string& Reference, std::string& Reply) {
    RequireSockets();
    Reply.clear();
    const size_t Colon = Reference.find(':');
    const std::string Stamp = TrimText(Reference.substr(0, Colon));
    const std::string Host =
        Colon == std::string::npos ? std::string() : TrimText(Reference.substr(Colon + 1));
    if (!FTrustCheck->CheckHost(Host)) {
        Reply = "NO";
        return;
    }
    TCloseGuard Guard{*FValidateSocket};
    const std::string Text = "VALIDATE " + Stamp + ":" + TrimText(FLink.AccountAddress());
    for (int Attempt = 1; Attempt <= Attempts; ++Attempt) {
        try {
            if (Attempt == 1) {
                FValidateSocket->SetRemote(Host, FSettings.VerifyPort);
                FValidateSocket->OpenSocket();
            }
            FValidateSocket->Request(Text, RequestTimeOutMs, Reply);
        } catch (const EAbort&) {
            throw;
        } catch (const Exception&) {
            if (Attempt == Attempts)
                throw Exception("Corvessa Server Not responding to Validation Request");
        }
        if (!Reply.empty()) break;
    }
}

void TServiceRequests::TransmitTimerTimer() {
    int Value = TransmitCounter.load();
    while (Value > 0 && !TransmitCounter.compare_exchange_weak(Value, Value - 1)) {
    }
}

int TServiceRequests::AttachTransmitTimer(TThreadTimer& Timer, int Count) {
    return Timer.AddEvent(Count, [this](TTimeOutEvent&) { TransmitTimerTimer(); });
}

void TServiceRequests::SetTransmitPacing(int N) {
    TransmitInterval = 10 * N;
    TransmitCounter.store(TransmitInterval);
}
