// The list files the programs share: a plain list file, the sent list with its delete queue
// (Invitations.lst, ToDelete.lst) and the whitelist (Whitelist.lst), read as another program
// or a person may have left them.
#include <fuzzer/FuzzedDataProvider.h>

#include "common/uErrors.h"
#include "common/uStringListFix.h"
#include "common/uVxUtil.h"
#include "fuzz/FuzzSupport.h"
#include "stores/uSentlist.h"
#include "stores/uWhitelist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    ClearFuzzFolder();
    FuzzedDataProvider P(Data, Size);
    const std::string Folder = FuzzFolder();
    const std::string Address = P.ConsumeRandomLengthString(60);
    const int Account = P.ConsumeIntegralInRange<int>(0, 3);
    const std::string Plain = WriteFuzzFile("Plain.lst", P.ConsumeRandomLengthString(2000));
    WriteFuzzFile("Invitations.lst", P.ConsumeRandomLengthString(3000));
    WriteFuzzFile("ToDelete.lst", P.ConsumeRandomLengthString(1000));
    WriteFuzzFile("Whitelist.lst", P.ConsumeRemainingBytesAsString());

    // A list file loaded and saved loads as the same list.
    TSaveStringList List;
    SetWhitelistOptions(List);
    List.LoadFromFile(Plain);
    List.SaveToFile(Plain);
    TSaveStringList Again;
    SetWhitelistOptions(Again);
    Again.LoadFromFile(Plain);
    FUZZ_CHECK(Again.Text() == List.Text());

    // The sent list: loading expires and saves; a second load finds nothing more to do.
    TSentlist Sent(Folder, 3);
    Sent.Load(Account);
    (void)Sent.IsPending(Address);
    try {
        (void)Sent.DaysSince(Address);
    } catch (const EConvertError&) {
    }
    for (int I = 0; I < Sent.Count(); ++I) {
        std::string Name, Day, Note;
        if (TSentlist::SplitRecord(Sent[I], Name, Day, Note)) {
            (void)TSentlist::AccountOf(Name);
            (void)TSentlist::AddressOfKey(Name);
        }
    }
    Sent.PurgeAccounts({1, 2});
    const std::string Records = Sent.Text(), Queue = Sent.DeleteList.Text();
    TSentlist Reloaded(Folder, 3);
    Reloaded.Load(0);
    FUZZ_CHECK(Reloaded.Text() == Records);
    FUZZ_CHECK(Reloaded.DeleteList.Text() == Queue);

    // The whitelist: an address once added stays whitelisted, also for the next reader of
    // the file, and adds at most one entry.
    TWhitelist White(Folder);
    White.LoadWhitelist();
    const int Count = White.Whitelist->Count();
    (void)White.IsWhitelisted(Address);
    White.AddToWhitelist(Address);
    if (TrimText(Address).empty()) return 0;
    if (TrimText(Address).find_first_of("\r\n") != std::string::npos) {
        // Not an address at all: the file stays as it was.
        FUZZ_CHECK(White.Whitelist->Count() == Count);
        return 0;
    }
    FUZZ_CHECK(White.IsWhitelisted(Address));
    TWhitelist Reader(Folder);
    Reader.LoadWhitelist();
    FUZZ_CHECK(Reader.IsWhitelisted(Address));
    FUZZ_CHECK(Reader.Whitelist->Count() <= Count + 1);
    return 0;
}
