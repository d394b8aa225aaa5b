// The rewriting of the POP3 dialogue: commands of the e-mail program renumbered to the
// provider's messages, and STAT, LIST and UIDL replies of the provider renumbered back, over a
// mailbox whose shown and held messages the input chooses.
#include <fuzzer/FuzzedDataProvider.h>

#include "common/uErrors.h"
#include "common/uVxUtil.h"
#include "fuzz/FuzzSupport.h"
#include "mail/uPopFilters.h"
#include "stores/uMessageList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    FuzzedDataProvider P(Data, Size);
    TMessageList List;
    List.Reset(P.ConsumeIntegralInRange<int>(0, 40));
    for (rMessage& M : List.Records) {
        M.DisplayNo = P.ConsumeBool() ? 1 : 0;
        M.Size = P.ConsumeIntegralInRange<int>(0, 1 << 20);
        M.DeleteMark = P.ConsumeBool();
    }
    List.Renumber();
    const int Mode = P.ConsumeIntegralInRange<int>(0, 2);
    const int PreviewState = P.ConsumeIntegralInRange<int>(0, 3);

    const std::string Command = P.ConsumeRandomLengthString(80);
    int ServerNo = -1;
    bool HadNumber = true;
    try {
        const std::string Out = RenumberCommand(Command, List, Mode, ServerNo, HadNumber);
        if (!HadNumber) {
            FUZZ_CHECK(Out == Command && ServerNo == 0);
        } else if (Mode != 0 && ServerNo > 0) {
            // A message the e-mail program named maps to a provider message and back to it.
            std::string Rest = Command, Word, Number;
            SplitFirst(Rest, ' ', Word);
            SplitFirst(Rest, ' ', Number);
            FUZZ_CHECK(List.ServerToDisplay(Mode, ServerNo) == PopStrToInt(Number));
        }
    } catch (const EConvertError&) {
    }

    const std::string Number = P.ConsumeRandomLengthString(16);
    try {
        const int V = PopStrToInt(Number);
        // Only an optional sign and digits make a number.
        FUZZ_CHECK(!Number.empty());
        for (size_t I = (Number[0] == '-' || Number[0] == '+') ? 1 : 0; I < Number.size(); ++I)
            FUZZ_CHECK(Number[I] >= '0' && Number[I] <= '9');
        FUZZ_CHECK(std::to_string(V) == std::to_string(std::stoll(Number)));
    } catch (const EConvertError&) {
    }

    const std::string Stat = P.ConsumeRandomLengthString(60);
    (void)StatFilter(Stat, List, Mode, PreviewState);

    const bool Single = P.ConsumeBool();
    const std::string Block = P.ConsumeRemainingBytesAsString();
    try {
        const std::string Out = ListingFilter(Block, List, Mode, Single);
        // The filtered block leaves its line end to the caller.
        FUZZ_CHECK(Out.empty() || (Out.back() != '\n' && Out.back() != '\r'));
    } catch (const EConvertError&) {
    }
    return 0;
}
