// The outgoing mail path as a stream: the e-mail program's bytes and the provider's replies
// in turns, each turn cut at points the input chooses. The session reads the e-mail program's
// whole lines, so the same dialogue with each of its writes in one piece gives the same bytes
// on both sides.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "common/uErrors.h"
#include "fuzz/FuzzSupport.h"
#include "mail/uSmtpData.h"

namespace {

struct rTurn {
    bool FromClient = true;
    std::string Bytes;
    std::vector<size_t> Cuts; // piece lengths; the last piece takes the rest
};

struct rOutcome {
    std::string ToServer, ToClient;
    bool Aborted = false;
    bool operator==(const rOutcome&) const = default;
};

struct rChoices {
    std::string StampReply;
    bool Unstamped = false;
};

// A session whose own messages to either side are collected with what it passes on.
class TFuzzSmtp : public TSmtpData {
public:
    TFuzzSmtp(TSmtpLink* Link, rOutcome& Out) : TSmtpData(nullptr, Link), FOut(Out) {}
    void SendToServer(const std::string& Text) override { FOut.ToServer += Text; }
    void SendToClient(const std::string& Text) override { FOut.ToClient += Text; }

private:
    rOutcome& FOut;
};

// Which turns are cut into pieces.
enum TCut { ctWhole, ctClient, ctBoth };

rOutcome Run(const std::vector<rTurn>& Turns, const rChoices& C, TCut Cut) {
    TSmtpLink Link;
    Link.CheckServiceConnection = [] { return true; };
    Link.Authorize = [](std::string& Head) { Head = "AUTH42,2 ok"; };
    Link.RequestStamp = [&C](const std::string&, const std::string&, std::string& Reply) {
        Reply = C.StampReply;
    };
    Link.AskSendUnstamped = [&C](const std::string&, TStampFailure) { return C.Unstamped; };
    Link.AskBypass = [] { return false; };
    Link.WebAddress = "http://127.0.0.1:2680";
    Link.DisconnectWaitMs = 0;
    if (std::getenv("FUZZ_TRACE"))
        Link.ShowDiagnostic = [](const std::string& T) {
            std::fprintf(stderr, "diag: %s\n", T.c_str());
        };
    rOutcome R;
    TFuzzSmtp Session(&Link, R);
    try {
        Session.SmtpClientConnect();
        for (const rTurn& T : Turns) {
            std::vector<std::string> Pieces;
            size_t Pos = 0;
            if ((T.FromClient && Cut != ctWhole) || (!T.FromClient && Cut == ctBoth))
                for (size_t N : T.Cuts) {
                    if (Pos >= T.Bytes.size()) break;
                    Pieces.push_back(T.Bytes.substr(Pos, N));
                    Pos += Pieces.back().size();
                }
            if (Pos < T.Bytes.size() || Pieces.empty()) Pieces.push_back(T.Bytes.substr(Pos));
            for (std::string& Piece : Pieces) {
                bool Forward = true;
                if (std::getenv("FUZZ_TRACE"))
                    std::fprintf(stderr, "%s piece: %s\n", T.FromClient ? "C" : "S", Piece.c_str());
                if (T.FromClient) {
                    Session.ClientData(Piece, Forward);
                    if (Forward) R.ToServer += Piece;
                } else {
                    Session.ServerData(Piece, Forward);
                    if (Forward) R.ToClient += Piece;
                }
            }
        }
    } catch (const EAbort&) {
        R.Aborted = true;
    }
    return R;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    FuzzedDataProvider P(Data, Size);
    rChoices C;
    C.StampReply = P.PickValueInArray(
        {"x-CORVESSA: 1234abcd:127.0.0.1 (stamped)", "550 too many recipients", "", "xx"});
    C.Unstamped = P.ConsumeBool();
    std::vector<rTurn> Turns;
    while (P.remaining_bytes() > 0 && Turns.size() < 64) {
        rTurn T;
        T.FromClient = P.ConsumeBool();
        T.Bytes = P.ConsumeRandomLengthString(1000);
        const int N = P.ConsumeIntegralInRange<int>(0, 8);
        for (int I = 0; I < N; ++I)
            T.Cuts.push_back(P.ConsumeIntegralInRange<size_t>(1, 100));
        Turns.push_back(std::move(T));
    }
    const rOutcome Whole = Run(Turns, C, ctWhole);
    const rOutcome Pieces = Run(Turns, C, ctClient);
    // The provider's replies cut anywhere: only crashes and sanitizer findings count here. Its
    // cuts rightly change the outcome: commands held until the reply to DATA go out when that
    // reply is read, and only lines that come after them can answer them.
    (void)Run(Turns, C, ctBoth);
    if (!(Whole == Pieces)) {
        for (const rTurn& T : Turns) {
            std::fprintf(stderr, "%s [", T.FromClient ? "C" : "S");
            for (size_t N : T.Cuts)
                std::fprintf(stderr, " %zu", N);
            std::fprintf(stderr, " ] %s\n", T.Bytes.c_str());
        }
        std::fprintf(stderr, "whole: aborted %d\n>>> to server\n%s\n>>> to client\n%s\n",
                     Whole.Aborted, Whole.ToServer.c_str(), Whole.ToClient.c_str());
        std::fprintf(stderr, "pieces: aborted %d\n>>> to server\n%s\n>>> to client\n%s\n",
                     Pieces.Aborted, Pieces.ToServer.c_str(), Pieces.ToClient.c_str());
    }
    FUZZ_CHECK(Whole == Pieces);
    return 0;
}
