// The IMAP wire: the server's bytes, under limits the input chooses, read in one piece and in
// pieces the input cuts, must give the same responses and the same error, since TCP may cut
// the stream anywhere. No response may hold more than the limits let in, so a server cannot
// make the agent grow without bound. The responses then go to a command queue with commands
// of every kind outstanding, which must not fail in any way but a protocol error.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "mail/uImapWire.h"

namespace {

struct rParse {
    std::vector<rImapResponse> Responses;
    std::string Error;
};

rParse Parse(const std::string& Bytes, const std::vector<size_t>& Pieces,
             const rImapLimits& Limits) {
    TImapParser P(Limits);
    size_t From = 0;
    for (size_t N : Pieces) {
        P.Feed(std::string_view(Bytes).substr(From, N));
        From += N;
    }
    P.Feed(std::string_view(Bytes).substr(std::min(From, Bytes.size())));
    rParse R;
    rImapResponse Resp;
    while (P.Next(Resp))
        R.Responses.push_back(std::move(Resp));
    R.Error = P.Error();
    return R;
}

// The octets of text the values hold; Deepest: how deep their lists go.
size_t Octets(const std::vector<rImapValue>& Values, size_t Depth, size_t& Deepest) {
    Deepest = std::max(Deepest, Depth);
    size_t N = 0;
    for (const rImapValue& V : Values)
        N += V.Text.size() +
             (V.Kind == rImapValue::vkList ? Octets(V.Items, Depth + 1, Deepest) : 0);
    return N;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    FuzzedDataProvider In(Data, Size);
    rImapLimits Limits;
    Limits.MaxLine = In.ConsumeIntegralInRange<size_t>(1, 4096);
    Limits.MaxLiteral = In.ConsumeIntegralInRange<size_t>(0, 1 << 16);
    Limits.MaxResponse = In.ConsumeIntegralInRange<size_t>(1, 1 << 17);
    Limits.MaxDepth = In.ConsumeIntegralInRange<size_t>(0, 40);
    uint32_t Seed = In.ConsumeIntegral<uint32_t>();
    const std::string Bytes = In.ConsumeRemainingBytesAsString();

    // Pieces of 1 to 64 octets from a small generator, so the cuts do not eat the stream.
    std::vector<size_t> Pieces;
    for (size_t Total = 0; Total < Bytes.size();) {
        Seed = Seed * 1103515245u + 12345u;
        const size_t N = 1 + (Seed >> 16) % ((Seed >> 8) % 4 == 0 ? 2 : 64);
        Pieces.push_back(N);
        Total += N;
    }
    const rParse Whole = Parse(Bytes, {}, Limits);
    const rParse Cut = Parse(Bytes, Pieces, Limits);
    FUZZ_CHECK(Cut.Error == Whole.Error);
    FUZZ_CHECK(Cut.Responses == Whole.Responses);

    for (const rImapResponse& R : Whole.Responses) {
        size_t Deepest = 0;
        const size_t Held =
            Octets(R.Data, 0, Deepest) + R.Text.size() + R.Tag.size() + R.Name.size();
        FUZZ_CHECK(Held <= Limits.MaxResponse);
        FUZZ_CHECK(Deepest <= Limits.MaxDepth);
        if (const auto F = ReadFetch(R)) FUZZ_CHECK(F->Sequence == R.Number);
        if (const rImapValue* D = FetchItem(R, "INTERNALDATE")) (void)ImapDateTime(D->Text);
    }

    // The queue with a command of every kind waiting: plain, with a synchronising literal,
    // AUTHENTICATE, IDLE and one that goes alone.
    TImapQueue Q;
    Q.Send(TImapCommand("SELECT").String("INBOX"));
    Q.Send(TImapCommand("LOGIN").String("bob").String("p\xc3\xa4ss"));
    Q.Authenticate("PLAIN", std::string("\0bob\0x", 6),
                   [](const std::string& C) { return std::optional<std::string>(C); });
    Q.Idle();
    Q.Send(TImapCommand("LOGOUT").Alone());
    size_t Written = Q.TakeOutput().size();
    for (const rImapResponse& R : Whole.Responses) {
        const bool Fits = Q.Take(R);
        FUZZ_CHECK(Fits != Q.Failed());
        if (!Fits) break;
        if (R.Kind == rImapResponse::rkUntagged && R.Name == "EXISTS") Q.Done();
        Written += Q.TakeOutput().size();
        // What the queue writes comes from what it was asked and what the server said.
        FUZZ_CHECK(Written <= 4096 + 2 * Bytes.size());
    }
    rImapCompletion C;
    while (Q.NextCompletion(C))
        FUZZ_CHECK(C.Tag.size() > 1 && C.Tag[0] == 'C');
    return 0;
}
