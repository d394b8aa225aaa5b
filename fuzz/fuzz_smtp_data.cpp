// The outgoing mail path as a stream: the e-mail program's bytes and the provider's replies
// in turns, each turn cut at points the input chooses. The session reads whole lines, so the
// same dialogue delivered turn by turn in one piece must give the same bytes on both sides.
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

rOutcome Run(const std::vector<rTurn>& Turns, const rChoices& C, bool Cut) {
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
    TSmtpData Session(nullptr, &Link);
    rOutcome R;
    try {
        Session.SmtpClientConnect();
        for (const rTurn& T : Turns) {
            std::vector<std::string> Pieces;
            size_t Pos = 0;
            if (Cut)
                for (size_t N : T.Cuts) {
                    if (Pos >= T.Bytes.size()) break;
                    Pieces.push_back(T.Bytes.substr(Pos, N));
                    Pos += Pieces.back().size();
                }
            if (Pos < T.Bytes.size() || Pieces.empty()) Pieces.push_back(T.Bytes.substr(Pos));
            for (std::string& Piece : Pieces) {
                bool Forward = true;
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
    const rOutcome Whole = Run(Turns, C, false);
    const rOutcome Pieces = Run(Turns, C, true);
    if (!(Whole == Pieces)) {
        std::fprintf(stderr, "whole: aborted %d\n>>> to server\n%s\n>>> to client\n%s\n",
                     Whole.Aborted, Whole.ToServer.c_str(), Whole.ToClient.c_str());
        std::fprintf(stderr, "pieces: aborted %d\n>>> to server\n%s\n>>> to client\n%s\n",
                     Pieces.Aborted, Pieces.ToServer.c_str(), Pieces.ToClient.c_str());
    }
    FUZZ_CHECK(Whole == Pieces);
    return 0;
}
