// An account's preview file (".pvw") and stamp cache (".vmg") as found on disk: records read
// from a preview line are written and read back unchanged, and so is the whole file.
#include <fuzzer/FuzzedDataProvider.h>

#include "common/uErrors.h"
#include "fuzz/FuzzSupport.h"
#include "stores/uMessageList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    ClearFuzzFolder();
    FuzzedDataProvider P(Data, Size);
    const std::string Folder = FuzzFolder();
    const std::string Account = P.ConsumeRandomLengthString(20);
    // One line of the file: it holds no line break.
    std::string Line = P.ConsumeRandomLengthString(300);
    std::erase_if(Line, [](char C) { return C == '\r' || C == '\n'; });
    try {
        const rMessage M = ParsePreviewLine(Line);
        FUZZ_CHECK(ParsePreviewLine(PreviewLine(M)) == M);
    } catch (const EConvertError&) {
    }

    // Every name an account may have keeps its files inside the folder.
    const std::string Preview = PreviewFileName(Folder, Account);
    const std::string Stamps = StampFileName(Folder, Account);
    FUZZ_CHECK(Preview.compare(0, Folder.size() + 1, Folder + "/") == 0 &&
               Preview.find('/', Folder.size() + 1) == std::string::npos);
    FUZZ_CHECK(Stamps.compare(0, Folder.size() + 1, Folder + "/") == 0 &&
               Stamps.find('/', Folder.size() + 1) == std::string::npos);

    // A stamp value comes from one header line: it never holds a line break.
    std::string Stamp = P.ConsumeRandomLengthString(40);
    std::erase_if(Stamp, [](char C) { return C == '\r' || C == '\n'; });
    WriteFuzzFile(Stamps.substr(Folder.size() + 1), P.ConsumeRandomLengthString(2000));
    {
        TStampCache Cache(Folder, Account, [] { return false; });
        const bool Known = Cache.Lookup(Stamp);
        FUZZ_CHECK(Known == Cache.Contains(Stamp));
        if (!Stamp.empty()) Cache.AddStamp(Stamp);
        Cache.SaveStamps();
        TStampCache Reread(Folder, Account);
        FUZZ_CHECK(Reread.Count() == Cache.Count());
    }

    WriteFuzzFile(Preview.substr(Folder.size() + 1), P.ConsumeRemainingBytesAsString());
    TDynamicMessageArray Records;
    bool Failed = false;
    ReadPreviewFile(Folder, Account, Records, [&](const std::string&) { Failed = true; });
    if (Failed) return 0;
    WritePreviewFile(Folder, Account, Records, [](const std::string&) { FUZZ_CHECK(false); });
    TDynamicMessageArray Again;
    ReadPreviewFile(Folder, Account, Again, [](const std::string&) { FUZZ_CHECK(false); });
    // Only classified records of a known sender are worth keeping.
    TDynamicMessageArray Kept;
    for (const rMessage& M : Records)
        if (!M.Sender.empty() && M.Category != ' ' && M.Category != '\0') Kept.push_back(M);
    if (!(Again == Kept))
        for (size_t I = 0; I < std::max(Again.size(), Kept.size()); ++I)
            std::fprintf(stderr, "%zu: %s | %s\n", I,
                         I < Kept.size() ? PreviewLine(Kept[I]).c_str() : "-",
                         I < Again.size() ? PreviewLine(Again[I]).c_str() : "-");
    FUZZ_CHECK(Again == Kept);
    return 0;
}
