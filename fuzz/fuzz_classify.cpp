// Header analysis of incoming mail: the addresses of From, bounce and failed-recipient lines,
// stamp comments, challenge entries, the bounce rule and the marking of a RETR reply's
// Subject line.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/FuzzSupport.h"
#include "mail/uClassify.h"

namespace {

// The part of a block after the empty line that ends its headers, or npos when none does.
size_t BodyStart(const std::string& Block) {
    size_t Pos = 0;
    for (;;) {
        const size_t End = Block.find('\n', Pos);
        if (End == std::string::npos) return std::string::npos;
        const size_t Len = End - Pos;
        if (Len == 0 || (Len == 1 && Block[Pos] == '\r')) return End + 1;
        Pos = End + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    FuzzedDataProvider P(Data, Size);
    const std::string Line = P.ConsumeRandomLengthString(300);

    const std::string From = FromAddress(Line);
    FUZZ_CHECK(From.empty() || From.find('@') != std::string::npos);
    FUZZ_CHECK(From.find_first_of("<>") == std::string::npos);

    const std::string Bounce = BounceLineAddress(Line);
    FUZZ_CHECK(Bounce.size() <= 60);
    FUZZ_CHECK(Line.find('@') != std::string::npos || Bounce.empty());

    (void)FailedRecipient(Line);
    (void)ChallengeEntryAddress(Line);
    const std::string Comment = StampComment(Line);
    FUZZ_CHECK(Comment.find(')') == std::string::npos);

    const std::string Subject = P.ConsumeRandomLengthString(100);
    (void)IsBounceMessage(From, Subject);
    (void)NewSenderCategoryOf(P.ConsumeIntegralInRange<int>(0, 4),
                              P.ConsumeIntegralInRange<int>(0, 2));

    rRetrMarkState State;
    const int DisplayNo = P.ConsumeIntegralInRange<int>(0, 3);
    const char Category = P.PickValueInArray({'\0', 'G', 'B', 'Q', 'C', 'W', 'I', 'F'});
    const bool AddHeader = P.ConsumeBool();
    (void)MarkSubjectLine(Subject, State, Category, AddHeader);

    // A reply in blocks, as the provider's bytes arrive: the body passes untouched.
    while (P.remaining_bytes() > 0) {
        const std::string Block = P.ConsumeRandomLengthString(2000);
        bool BodyReached = false;
        const std::string Out =
            MarkRetrBlock(Block, State, DisplayNo, Category, AddHeader, BodyReached);
        const size_t Body = BodyStart(Block);
        FUZZ_CHECK(BodyReached == (Body != std::string::npos));
        if (BodyReached) {
            const std::string Rest = Block.substr(Body);
            FUZZ_CHECK(Out.size() >= Rest.size() &&
                       Out.compare(Out.size() - Rest.size(), Rest.size(), Rest) == 0);
            break;
        }
    }
    return 0;
}
