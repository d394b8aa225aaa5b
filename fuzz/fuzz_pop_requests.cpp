// The e-mail program's side of a POP3 session: a stream of commands (real ones with message
// numbers, odd case, STLS, lines of noise) against a provider that answers each command as a
// real one would, over a mailbox whose held messages make the mail program's numbers differ
// from the provider's. The same stream is given to the session three ways: one line at a time
// after each reply, cut at the points the input chooses, and in one block. The provider must
// hear the same commands each time, and the mail program see the same replies: TCP may cut a
// stream anywhere, and a mail program may write several commands at once.
#include <fuzzer/FuzzedDataProvider.h>

#include <QCoreApplication>

#include <set>
#include <string>
#include <vector>

#include "common/uVxUtil.h"
#include "fuzz/FuzzPopHost.h"
#include "fuzz/FuzzSupport.h"
#include "mail/uPopData3.h"

namespace {

std::string Upper(std::string S) {
    for (char& C : S)
        if (C >= 'a' && C <= 'z') C = char(C - 'a' + 'A');
    return S;
}

// A provider over a mailbox of six messages, every other one from a sender the whitelist
// knows; it answers each command line as it comes, in blocks of a fixed size.
class TProvider {
public:
    std::vector<std::string> Commands;
    std::set<int> Deleted; // by a completed QUIT
    size_t BlockSize = 1;

    static const std::vector<std::string>& Mailbox() {
        static const std::vector<std::string> M = [] {
            std::vector<std::string> R;
            for (int I = 1; I <= 6; ++I)
                R.push_back(std::string("From: ") + (I % 2 ? "friend@x.org" : "stranger@y.org") +
                            "\r\nSubject: m" + std::to_string(I) + "\r\n\r\nbody " +
                            std::to_string(I) + "\r\n.hidden dot\r\n");
            return R;
        }();
        return M;
    }
    // The mail program's (or the session's) bytes to the provider.
    void Take(const std::string& Bytes) {
        FPartial += Bytes;
        size_t LF;
        while ((LF = FPartial.find('\n')) != std::string::npos) {
            std::string Line = FPartial.substr(0, LF);
            FPartial.erase(0, LF + 1);
            if (!Line.empty() && Line.back() == '\r') Line.pop_back();
            Commands.push_back(Line);
            FPending += Answer(Line);
        }
    }
    // Gives the session what the provider has said; false when it had nothing to say. As
    // in the relay, a wait inside the session's handling of a block reads nothing more.
    bool Speak(TPopData& Session, std::string& ToClient) {
        if (FPending.empty() || FSpeaking) return false;
        FSpeaking = true;
        while (!FPending.empty() && !Session.Aborted()) {
            std::string Block = FPending.substr(0, BlockSize);
            FPending.erase(0, Block.size());
            bool Forward = true;
            Session.ServerData(Block, Forward);
            if (Forward) ToClient += Block;
        }
        FSpeaking = false;
        return true;
    }
    void Greet() { FPending += "+OK ready\r\n"; }

private:
    int Message(const std::string& Arg) const {
        int N = 0;
        for (char C : Arg) {
            if (C < '0' || C > '9' || N > 1000) return 0;
            N = N * 10 + (C - '0');
        }
        const int Count = static_cast<int>(Mailbox().size());
        return N >= 1 && N <= Count && !FMarked.count(N) ? N : 0;
    }
    std::string Answer(const std::string& Line) {
        const size_t Blank = Line.find(' ');
        const std::string Word = Upper(Line.substr(0, Blank));
        std::string Rest = Blank == std::string::npos ? "" : Line.substr(Blank + 1), Arg;
        SplitFirst(Rest, ' ', Arg); // the first argument
        const auto& M = Mailbox();
        if (Word == "USER" || Word == "PASS" || Word == "NOOP" || Word == "RSET") {
            if (Word == "RSET") FMarked.clear();
            return "+OK\r\n";
        }
        if (Word == "QUIT") {
            Deleted = FMarked;
            return "+OK bye\r\n";
        }
        if (Word == "STAT") {
            size_t N = 0, Size = 0;
            for (size_t I = 0; I < M.size(); ++I)
                if (!FMarked.count(int(I) + 1)) ++N, Size += M[I].size();
            return "+OK " + std::to_string(N) + " " + std::to_string(Size) + "\r\n";
        }
        if (Word == "LIST" || Word == "UIDL") {
            auto Entry = [&](int N) {
                return std::to_string(N) + " " +
                       (Word == "LIST" ? std::to_string(M[N - 1].size())
                                       : "uid-" + std::to_string(N));
            };
            if (!Arg.empty()) {
                const int N = Message(Arg);
                return N ? "+OK " + Entry(N) + "\r\n" : "-ERR no such message\r\n";
            }
            std::string R = "+OK\r\n";
            for (int N = 1; N <= static_cast<int>(M.size()); ++N)
                if (!FMarked.count(N)) R += Entry(N) + "\r\n";
            return R + ".\r\n";
        }
        if (Word == "RETR" || Word == "TOP") {
            const int N = Message(Arg);
            if (!N) return "-ERR no such message\r\n";
            std::string Text = M[N - 1];
            if (Word == "TOP") Text = Text.substr(0, Text.find("\r\n\r\n") + 4);
            std::string R = "+OK\r\n";
            for (size_t Pos = 0; Pos < Text.size();) {
                const size_t E = Text.find("\r\n", Pos) + 2;
                const std::string L = Text.substr(Pos, E - Pos);
                R += (L[0] == '.' ? "." : "") + L;
                Pos = E;
            }
            return R + ".\r\n";
        }
        if (Word == "DELE") {
            const int N = Message(Arg);
            if (!N) return "-ERR no such message\r\n";
            FMarked.insert(N);
            return "+OK deleted\r\n";
        }
        return "-ERR unknown command\r\n";
    }

    std::string FPartial, FPending;
    std::set<int> FMarked;
    bool FSpeaking = false;
};

class TRecordingPop : public TPopData {
public:
    using TPopData::TPopData;
    TProvider* Provider = nullptr;
    std::string ToClient;
    void SendToServer(const std::string& Text) override {
        if (Provider) Provider->Take(Text);
    }
    void SendToClient(const std::string& Text) override { ToClient += Text; }
    bool ClientConnected() const override { return true; }
};

TProvider* Current = nullptr;
TRecordingPop* CurrentSession = nullptr;

struct TOutcome {
    std::vector<std::string> Commands;
    std::set<int> Deleted;
    std::string Seen; // what the mail program was sent
};

// Lets the session, the provider and the queued steps run until nothing more happens.
void Settle(TRecordingPop& S, TProvider& P) {
    for (int Quiet = 0, Round = 0; Quiet < 2 && Round < 10000; ++Round) {
        const bool Spoke = P.Speak(S, S.ToClient);
        const size_t Before = P.Commands.size();
        QCoreApplication::processEvents();
        Quiet = Spoke || P.Commands.size() != Before ? 0 : Quiet + 1;
    }
}

TOutcome Run(TFuzzPopHost& Host, size_t BlockSize, const std::vector<std::string>& Pieces,
             bool SettleBetween) {
    ClearFuzzFolder();
    TProvider P;
    P.BlockSize = BlockSize;
    auto S = TPopData::Create<TRecordingPop>(nullptr, Host);
    S->Provider = &P;
    Current = &P;
    CurrentSession = S.get();
    P.Greet();
    Settle(*S, P);
    for (const std::string& Piece : Pieces) {
        std::string Block = Piece;
        bool Forward = true;
        try {
            S->ClientData(Block, Forward);
        } catch (const std::exception&) {
            // As in the relay: the block is lost, the session goes on (or ended and said why).
        }
        FUZZ_CHECK(!Forward);
        if (SettleBetween) Settle(*S, P);
    }
    Settle(*S, P);
    TOutcome R{P.Commands, P.Deleted, S->ToClient};
    Current = nullptr;
    CurrentSession = nullptr;
    S->Closed = true;
    S->ReleaseSession();
    S.reset();
    QCoreApplication::processEvents();
    return R;
}

// A command line of the e-mail program, made from the input.
std::string CommandLine(FuzzedDataProvider& In) {
    static const char* const Words[] = {"USER bob", "PASS x", "STAT", "LIST", "UIDL",
                                        "RETR",     "TOP",    "DELE", "NOOP", "RSET",
                                        "CAPA",     "STLS",   "QUIT", "APOP"};
    const size_t Pick = In.ConsumeIntegralInRange<size_t>(0, std::size(Words));
    if (Pick == std::size(Words)) {
        // Noise, without a line end of its own.
        std::string Noise = In.ConsumeRandomLengthString(40);
        for (char& C : Noise)
            if (C == '\n') C = ' ';
        return Noise + "\r\n";
    }
    std::string Line = Words[Pick];
    if (In.ConsumeBool())
        for (char& C : Line)
            if (C >= 'A' && C <= 'Z') C = char(C - 'A' + 'a');
    const std::string Word = Upper(Line.substr(0, 4));
    if ((Word == "LIST" || Word == "UIDL") ? In.ConsumeBool()
                                           : Word == "RETR" || Word == "TOP" || Word == "DELE")
        Line += " " + std::to_string(In.ConsumeIntegralInRange<int>(0, 7));
    if (Word == "TOP") Line += " " + std::to_string(In.ConsumeIntegralInRange<int>(0, 2));
    return Line + (In.ConsumeIntegralInRange<int>(0, 7) == 0 ? "\n" : "\r\n");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* Argc, char*** Argv) {
    static QCoreApplication App(*Argc, *Argv);
    // The provider speaks whenever the session waits for it.
    SetMessagePump([] {
        if (Current && CurrentSession) Current->Speak(*CurrentSession, CurrentSession->ToClient);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    FuzzedDataProvider In(Data, Size);
    TFuzzPopHost Host;
    Host.Mode = In.ConsumeIntegralInRange<int>(0, 2);
    Host.Classifier.Handling = In.ConsumeIntegralInRange<int>(0, 4);
    Host.Classifier.WhitelistedOnes = {"friend@x.org"};
    const size_t BlockSize = In.ConsumeIntegralInRange<size_t>(1, 64);

    // The session: a log-in, then the input's commands.
    std::vector<std::string> Lines = {"USER bob\r\n", "PASS x\r\n"};
    const int Count = In.ConsumeIntegralInRange<int>(1, 24);
    for (int I = 0; I < Count && In.remaining_bytes() > 0; ++I)
        Lines.push_back(CommandLine(In));
    std::string Stream;
    for (const std::string& L : Lines)
        Stream += L;
    // Cut points from the rest of the input.
    std::vector<std::string> Cut;
    for (size_t Pos = 0; Pos < Stream.size();) {
        const size_t N = In.ConsumeIntegralInRange<size_t>(1, 16);
        Cut.push_back(Stream.substr(Pos, N));
        Pos += N;
    }

    const TOutcome Lined = Run(Host, BlockSize, Lines, true);
    const TOutcome Pieces = Run(Host, BlockSize, Cut, false);
    const TOutcome Whole = Run(Host, BlockSize, {Stream}, false);
    FUZZ_CHECK(Pieces.Commands == Lined.Commands);
    FUZZ_CHECK(Whole.Commands == Lined.Commands);
    FUZZ_CHECK(Pieces.Deleted == Lined.Deleted && Whole.Deleted == Lined.Deleted);
    FUZZ_CHECK(Pieces.Seen == Lined.Seen);
    FUZZ_CHECK(Whole.Seen == Lined.Seen);
    // The provider never hears STLS from the mail program.
    for (const std::string& C : Lined.Commands)
        FUZZ_CHECK(Upper(C) != "STLS");
    return 0;
}
