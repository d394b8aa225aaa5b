/*
 * Client side of a numbered UDP service: a port test, authorization, stamp requests and stamp
 * validation. Each runs over its own TPlainUDPSocket and makes up to Attempts tries.
 * TValidationWindow keeps many validations in flight at once on nonblocking sockets, one per host.
 * CreateServiceSockets must run first: Authorize, RequestStamp, ValidateStamp and ValidationWindow
 * raise until it has. Authorize leaves the stamp host in StampHost, which RequestStamp then
 * targets. Authorizations are paced by TransmitCounter, which a timer counts down through
 * TransmitTimerTimer while Authorize waits for zero.
 */
#include "protocol/uServiceRequests.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/uVxUtil.h"
#include "platform/uDeployment.h"

namespace {

// Zero or negative Ms returns at once, so a pause setting of 0 turns the retry pause off.
void SleepMs(int Ms) {
    if (Ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

// Closes the socket on every way out of an exchange, errors included.
struct TCloseGuard {
    TPlainUDPSocket& Socket;
    ~TCloseGuard() { Socket.CloseSocket(); }
};

// Shared by ValidateStamp and TValidationWindow::Result, so both validation paths raise the same
// text.
const char* const NotResponding = "Corvessa Server Not responding to Validation Request";

// A stamp reference is the stamp, ":" and the host that validates it.
void SplitReference(const std::string& Reference, std::string& Stamp, std::string& Host) {
    // Splits at the first colon and trims both parts: " ab : h1 " gives Stamp "ab" and Host "h1";
    // with no colon the whole trimmed text is the stamp and Host is empty.
    const size_t Colon = Reference.find(':');
    Stamp = TrimText(Reference.substr(0, Colon));
    Host = Colon == std::string::npos ? std::string() : TrimText(Reference.substr(Colon + 1));
}

} // namespace

TServiceRequests::TServiceRequests(TServiceClientLink& Link) : FLink(Link) {}

TServiceRequests::~TServiceRequests() = default;

void TServiceRequests::CreateServiceSockets(const rServiceSettings& Settings) {
    FSettings = Settings;
    // Settings without a host fall back to the deployment value, which the trust check below is
    // given.
    if (FSettings.DefaultServiceHost.empty())
        FSettings.DefaultServiceHost = DeploymentValue("CORVESSA_SERVICE_HOST");
    FAuthSocket = std::make_unique<TPlainUDPSocket>(FSettings.AuthPort);
    try {
        // A failed lookup leaves the old target in place; the exception is swallowed here.
        FAuthSocket->SetRemote(TPlainUDPSocket::LookupHostText(FLink.ServiceHost()),
                               FSettings.AuthPort);
    } catch (const Exception&) {
        // An unknown host shows up as a failed port test just below.
    }
    FStampSocket = std::make_unique<TPlainUDPSocket>(FSettings.ForewardPort);
    FValidateSocket = std::make_unique<TPlainUDPSocket>(FSettings.VerifyPort);
    // The trust check is made once and kept across later calls, because any TValidationWindow
    // holds a reference to it.
    if (!FTrustCheck)
        FTrustCheck = std::make_unique<TTrustCheck>(FSettings.DefaultServiceHost,
                                                    FSettings.TrustPort, FSettings.TrustFileName);
    // Reset first, so the test below always reports its result to the link, even a success.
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
    // The guard closes the auth socket after the test, so the test leaves no socket open.
    TCloseGuard Guard{*FAuthSocket};
    try {
        FAuthSocket->SetRemote(FLink.ServiceHost(), FSettings.AuthPort);
        FAuthSocket->OpenSocket();
        std::string Reply;
        // Two exchanges at most: one lost datagram does not make the service look down. Any error
        // ends the loop through the catch.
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
    // The link hears every result except a success repeated while already connected, so a failure
    // is reported on every check.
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
        // The scope ends before the reply is parsed, so the socket is closed on success as well as
        // on every throw.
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
                // A failed exchange pauses and tries again; only the last attempt's error is
                // raised, with the fixed prefix.
                SleepMs(RetryPauseMs);
                if (Attempt == Attempts) throw Exception(Failed + E.Message());
            }
            // DENIED counts as no reply, so it is tried again; when every attempt is denied,
            // ReplyHead and StampHost both end up empty.
            if (Reply == "DENIED") Reply.clear();
            if (!Reply.empty()) break;
        }
    }
    // The reply is split at its first blank: "X h" gives ReplyHead "X" and StampHost "h", and a
    // reply without a blank gives an empty StampHost.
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
        // A guard in each attempt closes the socket after every try, so each attempt opens a fresh
        // socket on a new local port.
        TCloseGuard Guard{*FStampSocket};
        try {
            // Targets the host left by the last Authorize, which must have run first.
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
    std::string Stamp, Host;
    SplitReference(Reference, Stamp, Host);
    // An untrusted host gets "NO" at once, without any datagram.
    if (!FTrustCheck->CheckHost(Host)) {
        Reply = "NO";
        return;
    }
    // One guard for the whole call: the socket opened on the first attempt stays open for the
    // retries, and each Request carries a new number.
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
            // Every failure raises the same fixed text; the cause is dropped.
            if (Attempt == Attempts) throw Exception(NotResponding);
        }
        if (!Reply.empty()) break;
    }
}

std::unique_ptr<TValidationWindow> TServiceRequests::ValidationWindow() {
    RequireSockets();
    // The window holds a reference to FTrustCheck, so this object must stay alive while the window
    // is used.
    return std::make_unique<TValidationWindow>(*FTrustCheck, FSettings.VerifyPort,
                                               TrimText(FLink.AccountAddress()));
}

// ---------------------------------------------------------------------------------------------
// TValidationWindow

TValidationWindow::TValidationWindow(TTrustCheck& Trust, int VerifyPort, std::string AccountAddress,
                                     int Window, int TimeOutMs, int Attempts)
    : FTrust(Trust), FPort(VerifyPort), FAddress(std::move(AccountAddress)),
      FWindow(std::max(1, Window)), FTimeOutMs(TimeOutMs), FAttempts(std::max(1, Attempts)) {}

// Hosts whose socket could not be made are stored as -1 and are skipped here.
TValidationWindow::~TValidationWindow() {
    for (auto& [Host, Fd] : FSockets)
        if (Fd >= 0) close(Fd);
}

int TValidationWindow::SocketFor(const std::string& Host) {
    const auto Found = FSockets.find(Host);
    // Failures are cached as -1 too, so a host that could not be looked up or connected is not
    // tried again while the window lives.
    if (Found != FSockets.end()) return Found->second;
    int Fd = -1;
    try {
        sockaddr_in Remote{};
        Remote.sin_family = AF_INET;
        Remote.sin_addr = TPlainUDPSocket::LookupHost(Host);
        Remote.sin_port = htons(static_cast<uint16_t>(FPort));
        Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Connected, as the single exchange is: an unreachable port reports back, and
        // datagrams of anyone but the validation host never arrive.
        if (Fd >= 0 &&
            connect(Fd, reinterpret_cast<const sockaddr*>(&Remote), sizeof Remote) != 0) {
            close(Fd);
            Fd = -1;
        }
    } catch (const Exception&) {
        Fd = -1;
    }
    FSockets[Host] = Fd;
    return Fd;
}

void TValidationWindow::Start(const std::string& Reference) {
    // A reference already known is not sent again; its lookup, finished or not, is reused.
    if (FLookups.count(Reference)) return;
    rLookup L;
    SplitReference(Reference, L.Stamp, L.Host);
    if (!FTrust.CheckHost(L.Host)) {
        L.Reply = "NO";
        L.State = vsAnswered;
        FLookups.emplace(Reference, std::move(L));
        return;
    }
    FLookups.emplace(Reference, std::move(L));
    FQueue.push_back(Reference);
    Poll();
}

void TValidationWindow::Send(const std::string& Key, rLookup& L) {
    // Each attempt takes a fresh number and drops the old number's mapping (see AttemptFailed), so
    // a late answer to a given-up attempt matches nothing.
    ++L.Attempts;
    L.Number = FNextNumber++;
    const std::string Datagram = std::to_string(L.Number) + " VALIDATE " + L.Stamp + ":" + FAddress;
    const int Fd = SocketFor(L.Host);
    // Marked as sent before the send, so a failure right away goes through AttemptFailed, which
    // removes the number just mapped.
    L.State = vsSent;
    L.Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FTimeOutMs);
    FByNumber[L.Number] = Key;
    FMostOutstanding = std::max(FMostOutstanding, Outstanding());
    if (Fd < 0 || Datagram.size() > size_t(TPlainUDPSocket::BufferSize) ||
        send(Fd, Datagram.data(), Datagram.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(Datagram.size())) {
        AttemptFailed(Key, L);
        return;
    }
    ++FSent;
}

void TValidationWindow::AttemptFailed(const std::string& Key, rLookup& L) {
    if (L.State == vsSent) {
        FByNumber.erase(L.Number);
        L.State = vsQueued;
    }
    // The number of retries is bounded by FAttempts. Example: with FAttempts 3 and an unreachable
    // host, Send and AttemptFailed alternate three times and the lookup ends in vsFailed.
    if (L.Attempts >= FAttempts) {
        L.State = vsFailed;
        return;
    }
    // Another attempt at once, under a new number, as the single exchange does; a host that
    // cannot be reached at all fails each attempt here without recursing deeper than that.
    Send(Key, L);
}

void TValidationWindow::ReadAnswers(const std::string& Host, int Fd) {
    char Buffer[TPlainUDPSocket::BufferSize];
    for (;;) {
        // MSG_TRUNC reports the full length, so a datagram longer than the buffer is seen and
        // dropped, not read as a cut reply.
        const ssize_t Got = recv(Fd, Buffer, sizeof Buffer, MSG_TRUNC | MSG_DONTWAIT);
        if (Got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            // The host says no one listens there (or another receive error): every attempt
            // in flight to it has failed.
            std::vector<std::string> Keys;
            // Keys are gathered first because AttemptFailed can resend, which changes the number
            // map while the lookups are walked.
            for (auto& [Key, L] : FLookups)
                if (L.State == vsSent && L.Host == Host) Keys.push_back(Key);
            for (const std::string& Key : Keys)
                AttemptFailed(Key, FLookups.at(Key));
            return;
        }
        // An oversized datagram is no answer of the service's.
        if (Got > static_cast<ssize_t>(sizeof Buffer)) continue;
        const std::string Text(Buffer, static_cast<size_t>(Got));
        const size_t Blank = Text.find(' ');
        const std::string NumberText = Text.substr(0, Blank);
        // Only one to ten plain digits are taken as a number; anything else is skipped without
        // touching a lookup.
        if (NumberText.empty() || NumberText.size() > 10 ||
            NumberText.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto Owner = FByNumber.find(static_cast<uint32_t>(std::stoul(NumberText)));
        // A late answer to an attempt given up, or one nobody asked for: skipped.
        if (Owner == FByNumber.end()) continue;
        rLookup& L = FLookups.at(Owner->second);
        // An answer must come from the host that was asked, so a reply on another host's socket
        // cannot finish the lookup.
        if (L.Host != Host) continue;
        const std::string Reply =
            Blank == std::string::npos ? std::string() : Text.substr(Blank + 1);
        if (Reply.empty()) {
            // The bare number is no reply: that attempt has failed. The key is copied first:
            // the failed attempt's entry, which holds it, goes before the next one is sent.
            const std::string Key = Owner->second;
            AttemptFailed(Key, L);
            continue;
        }
        // The number is unmapped, so a duplicate of this answer is skipped as unknown.
        FByNumber.erase(Owner);
        L.State = vsAnswered;
        L.Reply = Reply;
    }
}

void TValidationWindow::Poll() {
    // Answers are read first, so a reply that came in just before its deadline is not counted as
    // late.
    for (auto& [Host, Fd] : FSockets)
        if (Fd >= 0) ReadAnswers(Host, Fd);
    const auto Now = std::chrono::steady_clock::now();
    std::vector<std::string> Late;
    for (auto& [Key, L] : FLookups)
        if (L.State == vsSent && L.Deadline <= Now) Late.push_back(Key);
    for (const std::string& Key : Late)
        AttemptFailed(Key, FLookups.at(Key));
    // New sends fill the window only up to FWindow. Queued keys whose lookup is no longer queued
    // are dropped from the queue without a send.
    while (Outstanding() < FWindow && !FQueue.empty()) {
        const std::string Key = FQueue.front();
        FQueue.pop_front();
        rLookup& L = FLookups.at(Key);
        if (L.State == vsQueued) Send(Key, L);
    }
}

void TValidationWindow::Wait(int Ms) {
    std::vector<pollfd> Fds;
    for (auto& [Host, Fd] : FSockets)
        if (Fd >= 0) Fds.push_back(pollfd{Fd, POLLIN, 0});
    if (Fds.empty()) {
        SleepMs(Ms);
        return;
    }
    // Only waits for the first readable socket or the time-out; Poll does the reading.
    poll(Fds.data(), Fds.size(), Ms);
}

std::string TValidationWindow::Result(const std::string& Reference) {
    Start(Reference);
    for (;;) {
        Poll();
        const rLookup& L = FLookups.at(Reference);
        if (L.State == vsAnswered) return L.Reply;
        if (L.State == vsFailed) throw Exception(NotResponding);
        // Short slices, so that the mail check's own sockets are served meanwhile (their
        // replies may bring further stamps to ask about).
        Wait(5);
        ProcessMessages();
    }
}

void TServiceRequests::TransmitTimerTimer() {
    // The compare-exchange loop lowers the counter by one only while it is positive, so it never
    // goes below zero even when another thread stores a new value meanwhile; a failed exchange
    // reloads Value and checks again.
    int Value = TransmitCounter.load();
    while (Value > 0 && !TransmitCounter.compare_exchange_weak(Value, Value - 1)) {
    }
}

int TServiceRequests::AttachTransmitTimer(TThreadTimer& Timer, int Count) {
    return Timer.AddEvent(Count, [this](TTimeOutEvent&) { TransmitTimerTimer(); });
}

void TServiceRequests::SetTransmitPacing(int N) {
    // Ten timer ticks per unit: N of 3 gives 30 ticks before the next authorization may go out.
    TransmitInterval = 10 * N;
    TransmitCounter.store(TransmitInterval);
}
