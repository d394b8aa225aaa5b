// A POP3 session against a provider whose bytes come from the input: the verification (STAT,
// UIDL, LIST and a TOP per message, each reply cut at random points) and then commands of
// the e-mail program with the provider's replies, rewritten by the session's filters.
// The provider speaks whenever the session waits: the message pump hands the session the
// next pieces of the provider's stream until the reply it waits for is complete.
#include <fuzzer/FuzzedDataProvider.h>

#include <QCoreApplication>

#include "common/uVxUtil.h"
#include "fuzz/FuzzPopHost.h"
#include "fuzz/FuzzSupport.h"
#include "mail/uPopData3.h"
#include "mail/uPopFilters.h"

namespace {

// The provider's side: its stream and where the input cuts it.
struct TProvider {
    FuzzedDataProvider* Input = nullptr;
    std::string Stream;
    size_t Pos = 0;
    TPopData* Session = nullptr;

    std::string NextPiece() {
        const size_t N = Input->ConsumeIntegralInRange<size_t>(1, 300);
        std::string Piece = Stream.substr(Pos, N);
        Pos += Piece.size();
        return Piece;
    }
    // Speaks until the session has what it waits for; a provider with nothing more to say
    // has gone away.
    void Pump() {
        if (!Session) return;
        while (!Session->ReplyEvent.IsSet()) {
            if (Pos >= Stream.size()) {
                Session->Closed = true;
                Session->ReplyEvent.SetEvent();
                return;
            }
            std::string Piece = NextPiece();
            bool Forward = true;
            Session->ServerData(Piece, Forward);
        }
    }
};

TProvider* Provider = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* Argc, char*** Argv) {
    static QCoreApplication App(*Argc, *Argv);
    SetMessagePump([] {
        if (Provider) Provider->Pump();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    ClearFuzzFolder();
    FuzzedDataProvider P(Data, Size);
    TFuzzPopHost Host;
    Host.Mode = P.ConsumeIntegralInRange<int>(0, 2);
    Host.Response = P.ConsumeIntegralInRange<int>(0, 2);
    Host.Classifier.Handling = P.ConsumeIntegralInRange<int>(0, 4);
    Host.Classifier.Whitelisted = P.ConsumeBool();
    Host.Classifier.StampReply = P.PickValueInArray({"OK", "CS", "NO", ""});

    auto Session = TPopData::Create(nullptr, Host);
    TProvider Server;
    Server.Input = &P;
    Server.Stream = P.ConsumeRandomLengthString(4000);
    Server.Session = Session.get();
    Provider = &Server;

    // The first transaction command of the e-mail program starts the verification.
    Session->State = ssTransaction;
    Session->PrevState = ssAuthorize;
    Session->VerifyMailbox();
    FUZZ_CHECK(Session->Messages.Count() <= static_cast<int>(Session->Messages.Records.size()));

    // Then the e-mail program's commands, each with the provider's reply.
    while (P.remaining_bytes() > 0 && !Session->Aborted() && !Session->Closed) {
        const std::string Command = P.ConsumeRandomLengthString(60) + "\r\n";
        Session->TrackCommand(Command);
        const std::string Out = RequestFilter(*Session, Command);
        FUZZ_CHECK(Out.size() >= 2 && Out.compare(Out.size() - 2, 2, "\r\n") == 0);
        Server.Stream = P.ConsumeRandomLengthString(2000);
        Server.Pos = 0;
        while (Server.Pos < Server.Stream.size() && !Session->Aborted()) {
            std::string Piece = Server.NextPiece();
            bool Forward = true;
            Session->ServerData(Piece, Forward);
        }
    }
    Provider = nullptr;
    Session->Closed = true;
    Session->ReleaseSession();
    // The liveness checks the session's timer queued find no session any more.
    QCoreApplication::processEvents();
    return 0;
}
