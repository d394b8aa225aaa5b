// Ini files as other programs and people leave them: every section and key is read, then one
// key is written. The written value reads back, and no other section changes.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>

#include "fuzz/FuzzSupport.h"
#include "platform/uIniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    FuzzedDataProvider P(Data, Size);
    const size_t SectionPick = P.ConsumeIntegral<uint8_t>();
    const size_t KeyPick = P.ConsumeIntegral<uint8_t>();
    std::string Value = P.ConsumeRandomLengthString(20);
    // Only letters and digits remain, so the value holds no line break, '=' or blank. It may still
    // be empty.
    for (char& C : Value)
        if (!std::isalnum(static_cast<unsigned char>(C))) C = 'v';
    const std::string Path = WriteFuzzFile("fuzz.ini", P.ConsumeRemainingBytesAsString());

    TIniFile Ini(Path);
    std::map<std::string, std::vector<std::string>> Before;
    const std::vector<std::string> Sections = Ini.ReadSections();
    for (const std::string& S : Sections) {
        FUZZ_CHECK(Ini.SectionExists(S));
        for (const std::string& K : Ini.ReadSection(S)) {
            FUZZ_CHECK(Ini.ValueExists(S, K));
            (void)Ini.ReadString(S, K, "");
            (void)Ini.ReadInteger(S, K, 7);
            (void)Ini.ReadBool(S, K, false);
        }
        Before[S] = Ini.ReadSectionValues(S);
    }

    std::string Section = "Fuzz", Key = "Key";
    // SectionPick and KeyPick are bytes from 0 to 255, and only values below twice the count
    // choose an existing name, by modulo. With three sections, picks 0 to 5 give sections 0, 1, 2,
    // 0, 1, 2, and picks 6 to 255 keep "Fuzz", so new names are written too.
    if (!Sections.empty() && SectionPick < Sections.size() * 2) {
        Section = Sections[SectionPick % Sections.size()];
        const std::vector<std::string> Keys = Ini.ReadSection(Section);
        if (!Keys.empty() && KeyPick < Keys.size() * 2) Key = Keys[KeyPick % Keys.size()];
    }
    // A name read back from the file may be empty, and then nothing is written.
    if (Section.empty() || Key.empty()) return 0;
    Ini.WriteString(Section, Key, Value);
    FUZZ_CHECK(Ini.ReadString(Section, Key, "<none>") == Value);
    for (const auto& [S, Values] : Before) {
        // Sections equal apart from case count as the written one and are skipped.
        if (S.size() == Section.size() && strncasecmp(S.c_str(), Section.c_str(), S.size()) == 0)
            continue;
        FUZZ_CHECK(Ini.ReadSectionValues(S) == Values);
    }
    return 0;
}
