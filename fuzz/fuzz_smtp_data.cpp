// The outgoing mail path as a stream: the e-mail program's bytes and the provider's replies
// in turns, each turn cut at points the input chooses. The session reads whole lines on both
// sides and takes up what it held as soon as the reply it waited for is read, so the same
// dialogue with each of its writes and replies in one piece gives the same bytes on both
// sides; and nothing reaches the provider before its greeting. Then the e-mail program's
// bytes alone against a provider that answers each line as it reads it: cut as the input
// says, with the greeting coming after some of them, the provider gets the same and the
// e-mail program hears the same as with the greeting first and everything in one piece.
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

// Whether the provider's bytes so far hold the last line of its greeting (a line whose code
// is not followed by '-').
class TGreetingSeen {
public:
    bool Take(const std::string& Bytes) {
        for (char Ch : Bytes) {
            if (FSeen) break;
            if (Ch != '\n') {
                FLine += Ch;
                continue;
            }
            while (!FLine.empty() && (FLine.back() == '\r' || FLine.back() == '\n'))
                FLine.pop_back();
            FSeen = FLine.size() < 4 || FLine[3] != '-';
            FLine.clear();
        }
        return FSeen;
    }
    bool Seen() const { return FSeen; }

private:
    std::string FLine;
    bool FSeen = false;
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

void SetUpLink(TSmtpLink& Link, const rChoices& C) {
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
}

rOutcome Run(const std::vector<rTurn>& Turns, const rChoices& C, TCut Cut) {
    TSmtpLink Link;
    SetUpLink(Link, C);
    rOutcome R;
    TFuzzSmtp Session(&Link, R);
    TGreetingSeen Greeting;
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
                    Greeting.Take(Piece);
                    Session.ServerData(Piece, Forward);
                    if (Forward) R.ToClient += Piece;
                }
                FUZZ_CHECK(Greeting.Seen() || R.ToServer.empty());
            }
        }
    } catch (const EAbort&) {
        R.Aborted = true;
    }
    return R;
}

// A provider that answers each whole line as it reads it, enough SMTP for the session's
// paths: the EHLO reply with what the session hides, AUTH with its challenges, 354 for DATA
// once a recipient was taken, the message up to its "." line.
class TModelProvider {
public:
    std::string Take(const std::string& Bytes) {
        FIn += Bytes;
        std::string Out;
        for (size_t E; (E = FIn.find("\r\n")) != std::string::npos;) {
            const std::string Line = FIn.substr(0, E);
            FIn.erase(0, E + 2);
            std::string Upper = Line;
            for (char& Ch : Upper)
                if (Ch >= 'a' && Ch <= 'z') Ch = char(Ch - 'a' + 'A');
            const std::string Verb = Upper.substr(0, Upper.find(' '));
            if (FInData) {
                if (Line == ".") {
                    FInData = false;
                    FRecipients = 0;
                    Out += "250 queued\r\n";
                }
            } else if (FAuthLeft > 0) {
                Out += --FAuthLeft > 0 ? "334 UGFzc3dvcmQ6\r\n" : "235 ok\r\n";
            } else if (Verb == "EHLO") {
                Out += "250-model\r\n250-PIPELINING\r\n250-STARTTLS\r\n250-AUTH LOGIN\r\n"
                       "250 CHUNKING\r\n";
            } else if (Verb == "AUTH") {
                FAuthLeft = Upper.rfind("AUTH LOGIN", 0) == 0 ? 2 : 1;
                if (Line.find(' ', 5) != std::string::npos) --FAuthLeft;
                Out += FAuthLeft > 0 ? "334 VXNlcm5hbWU6\r\n" : "235 ok\r\n";
            } else if (Verb == "RCPT") {
                ++FRecipients;
                Out += "250 ok\r\n";
            } else if (Verb == "DATA") {
                FInData = FRecipients > 0;
                Out += FInData ? "354 go\r\n" : "554 no recipients\r\n";
            } else if (Verb == "QUIT") {
                Out += "221 bye\r\n";
            } else {
                Out += "250 ok\r\n";
            }
        }
        return Out;
    }

private:
    std::string FIn;
    bool FInData = false;
    int FRecipients = 0;
    int FAuthLeft = 0;
};

// The e-mail program's writes in turn; the provider greets before write GreetBefore and its
// replies reach the session ReplyPiece bytes at a time (0: as they came).
rOutcome Converse(const std::vector<std::string>& Writes, size_t GreetBefore, size_t ReplyPiece,
                  const rChoices& C) {
    TSmtpLink Link;
    SetUpLink(Link, C);
    rOutcome R;
    TFuzzSmtp Session(&Link, R);
    TModelProvider Provider;
    bool Greeted = false;
    std::string Sent; // all that reached the provider
    // Until neither side has more for the other.
    auto Pump = [&](std::string Replies) {
        for (;;) {
            std::string ToServer;
            std::swap(ToServer, R.ToServer);
            FUZZ_CHECK(Greeted || ToServer.empty());
            Sent += ToServer;
            Replies += Provider.Take(ToServer);
            if (Replies.empty()) return;
            std::string Batch;
            std::swap(Batch, Replies);
            const size_t Step = ReplyPiece == 0 ? Batch.size() : ReplyPiece;
            for (size_t Pos = 0; Pos < Batch.size(); Pos += Step) {
                std::string Piece = Batch.substr(Pos, Step);
                bool Forward = true;
                Session.ServerData(Piece, Forward);
                if (Forward) R.ToClient += Piece;
            }
        }
    };
    try {
        Session.SmtpClientConnect();
        for (size_t I = 0; I <= Writes.size(); ++I) {
            if (I == GreetBefore) {
                Greeted = true;
                Pump("220 model ESMTP\r\n");
            }
            if (I == Writes.size()) break;
            std::string Piece = Writes[I];
            bool Forward = true;
            Session.ClientData(Piece, Forward);
            if (Forward) R.ToServer += Piece;
            Pump("");
        }
    } catch (const EAbort&) {
        R.Aborted = true;
    }
    R.ToServer = Sent + R.ToServer;
    return R;
}

void Report(const char* Name, const rOutcome& R) {
    std::fprintf(stderr, "%s: aborted %d\n>>> to server\n%s\n>>> to client\n%s\n", Name, R.Aborted,
                 R.ToServer.c_str(), R.ToClient.c_str());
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
    const rOutcome Both = Run(Turns, C, ctBoth);
    if (!(Whole == Pieces) || !(Whole == Both)) {
        for (const rTurn& T : Turns) {
            std::fprintf(stderr, "%s [", T.FromClient ? "C" : "S");
            for (size_t N : T.Cuts)
                std::fprintf(stderr, " %zu", N);
            std::fprintf(stderr, " ] %s\n", T.Bytes.c_str());
        }
        Report("whole", Whole);
        Report("client cut", Pieces);
        Report("both cut", Both);
    }
    FUZZ_CHECK(Whole == Pieces);
    FUZZ_CHECK(Whole == Both);

    // The e-mail program's turns alone, against the answering provider: its writes as the
    // turns cut them, the greeting where the provider's first turn was, the replies in pieces
    // of that turn's first cut.
    std::vector<std::string> Writes;
    std::string Stream;
    size_t GreetBefore = std::string::npos, ReplyPiece = 0;
    for (const rTurn& T : Turns) {
        if (!T.FromClient) {
            if (GreetBefore == std::string::npos) {
                GreetBefore = Writes.size();
                ReplyPiece = T.Cuts.empty() ? 0 : T.Cuts[0];
            }
            continue;
        }
        Stream += T.Bytes;
        size_t Pos = 0;
        for (size_t N : T.Cuts) {
            if (Pos >= T.Bytes.size()) break;
            Writes.push_back(T.Bytes.substr(Pos, N));
            Pos += Writes.back().size();
        }
        if (Pos < T.Bytes.size()) Writes.push_back(T.Bytes.substr(Pos));
    }
    if (GreetBefore == std::string::npos) GreetBefore = Writes.size();
    const rOutcome Reference = Converse({Stream}, 0, 0, C);
    const rOutcome Cut = Converse(Writes, GreetBefore, ReplyPiece, C);
    if (!(Reference == Cut)) {
        std::fprintf(stderr, "greeting before write %zu, replies in pieces of %zu\n", GreetBefore,
                     ReplyPiece);
        for (const std::string& W : Writes)
            std::fprintf(stderr, "write: %s\n", W.c_str());
        Report("reference", Reference);
        Report("cut", Cut);
    }
    FUZZ_CHECK(Reference == Cut);
    return 0;
}
