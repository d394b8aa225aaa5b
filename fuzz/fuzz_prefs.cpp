// prefs.js of Netscape, Mozilla and Thunderbird, line by line, and the profiles.ini and
// compatibility.ini that lead to it. A setting's value replaced by a number reads back as
// that number.
#include <fuzzer/FuzzedDataProvider.h>

#include <filesystem>

#include "configure/uNetscape.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    ClearFuzzFolder();
    FuzzedDataProvider P(Data, Size);
    const std::string Home = FuzzFolder();
    const std::string Number = std::to_string(P.ConsumeIntegralInRange<int>(0, 99999));
    const std::string Key = P.ConsumeRandomLengthString(40);
    std::filesystem::create_directories(Home + "/.thunderbird/p");
    WriteFuzzFile(".thunderbird/profiles.ini", P.ConsumeRandomLengthString(1000));
    WriteFuzzFile(".thunderbird/p/compatibility.ini", P.ConsumeRandomLengthString(300));
    const std::string Prefs = P.ConsumeRemainingBytesAsString();

    const rLinuxThunderbird T = FindLinuxThunderbird(Home);
    FUZZ_CHECK(T.Version.find('_') == std::string::npos);
    FUZZ_CHECK(T.ProfileDir.empty() == T.Prefs.empty());

    std::vector<std::string> Lines;
    size_t Start = 0;
    while (Start <= Prefs.size()) {
        const size_t End = std::min(Prefs.find('\n', Start), Prefs.size());
        Lines.push_back(Prefs.substr(Start, End - Start));
        Start = End + 1;
    }
    const int Found = FindPrefLine(Lines, "user_pref(\"" + Key + "\"");
    FUZZ_CHECK(Found >= -1 && Found < static_cast<int>(Lines.size()));
    for (const std::string& L : Lines) {
        (void)PrefLineValue(L);
        const std::string Changed = ReplacePrefValue(L, Number);
        // A setting written by the program itself: its key, a comma, its value.
        const size_t Close = L.find("\", ");
        if (L.compare(0, 11, "user_pref(\"") == 0 && Close != std::string::npos &&
            L.find('"', 11) == Close && L.size() >= 2 && L.compare(L.size() - 2, 2, ");") == 0)
            FUZZ_CHECK(PrefLineValue(Changed) == Number);
    }
    return 0;
}
