/*
 * Parses the updater's command line and the update table read from the lines of Information.rtf,
 * decides whether a silent run is due, and screens the file names the updater will write.
 * ReadUpdateTable reads lines up to the first empty one and collects files for the requested
 * product whose version differs from the installed one. ReadFileField checks each file's name and
 * optional checksum. ReleaseNotes returns what follows that first empty line.
 */
#include "updater/uUpdateTable.h"

#include <algorithm>
#include <cctype>

#include "common/uVxUtil.h"

bool SameText(const std::string& A, const std::string& B) {
    // Lengths are compared first, then each byte through toupper.
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
               return std::toupper(static_cast<unsigned char>(X)) ==
                      std::toupper(static_cast<unsigned char>(Y));
           });
}

rUpdaterCommand ParseUpdaterCommand(const std::vector<std::string>& Args) {
    rUpdaterCommand Cmd;
    if (!Args.empty()) {
        std::string Rest = Args[0], Head;
        // E.g. "Prod ; 1.2" gives ProductId "Prod" and InstalledVersion "1.2".
        SplitFirst(Rest, ';', Head);
        Cmd.ProductId = TrimText(Head);
        Cmd.InstalledVersion = TrimText(Rest);
    }
    // Any second argument other than SILENT, in any letter case, means an interactive run.
    if (Args.size() > 1) Cmd.Silent = SameText(Args[1], "SILENT");
    return Cmd;
}

bool SilentRunDue(int AutoDays, int LastChecked, int Today) {
    // AutoDays 0 turns silent runs off.
    if (AutoDays == 0) return false;
    // E.g. with AutoDays 7 and a last check on day 100, day 106 gives 7 > 6 and no run, while day
    // 107 gives 7 > 7, false, so the run is due. LastChecked 0 means never checked.
    if (LastChecked != 0 && AutoDays > Today - LastChecked) return false;
    return true;
}

bool IsPlainFileName(const std::string& Name) {
    if (Name.empty() || Name == ".") return false;
    // Refuses ".." anywhere in the name, so "a..b" is rejected as well.
    if (Name.find("..") != std::string::npos) return false;
    for (unsigned char C : Name)
        if (C == '/' || C == '\\' || C < ' ' || C == 0x7F) return false;
    return true;
}

void CheckPlainFileName(const std::string& Name) {
    if (!IsPlainFileName(Name))
        throw Exception("Refused update file \"" + Name +
                        "\": only plain file names inside the program folder are allowed");
}

bool IsProgramFile(const std::string& Name, std::string& Base) {
    // Splits at the first dot, so "tool.eee" gives Base "tool", but "tool.v2.eee" is no program
    // because its rest is "v2.eee".
    const size_t Dot = Name.find('.');
    if (Dot == std::string::npos) return false;
    if (!SameText(Name.substr(Dot + 1), "eee")) return false;
    Base = Name.substr(0, Dot);
    return true;
}

namespace {

bool IsSha256Text(const std::string& S) {
    // Exactly 64 hex digits, in either case.
    return S.size() == 64 && std::all_of(S.begin(), S.end(), [](char C) {
               return std::isxdigit(static_cast<unsigned char>(C)) != 0;
           });
}

rUpdateFile ReadFileField(const std::string& Field) {
    rUpdateFile File;
    std::string Rest = Field, Head;
    SplitFirst(Rest, ';', Head);
    File.Name = TrimText(Head);
    const std::string Sum = TrimText(Rest);
    CheckPlainFileName(File.Name);
    // Tested on the raw field, so any ';' means a checksum was given; "name;" with nothing after
    // it is refused rather than read as having no checksum.
    if (Field.find(';') != std::string::npos) {
        if (!IsSha256Text(Sum))
            throw Exception("Update file \"" + File.Name +
                            "\" has a checksum that is not a SHA-256: " + Sum);
        File.Sha256 = Sum;
        // Stored lower-case, as rUpdateFile states.
        std::transform(File.Sha256.begin(), File.Sha256.end(), File.Sha256.begin(),
                       [](char C) { return static_cast<char>(std::tolower(C)); });
    }
    return File;
}

} // namespace

rUpdateTable ReadUpdateTable(const std::vector<std::string>& Lines, const std::string& ProductId,
                             const std::string& InstalledVersion) {
    rUpdateTable Table;
    for (const std::string& Line : Lines) {
        // The table ends at the first empty line; the release notes follow it.
        if (Line.empty()) break;
        std::string Rest = Line, Product, Version;
        SplitFirst(Rest, ';', Product);
        Product = TrimText(Product);
        // Set for every line, matching or not, so it ends up as the product of the last line read.
        Table.LastProduct = Product;
        if (!SameText(Product, ProductId)) continue;
        SplitFirst(Rest, ';', Version);
        Version = TrimText(Version);
        Table.ProductVersion = Version;
        Table.ProductSeen = true;
        // A line whose version equals the installed one lists no file but still sets
        // ProductVersion and ProductSeen.
        if (!SameText(Version, InstalledVersion)) Table.Files.push_back(ReadFileField(Rest));
    }
    return Table;
}

std::vector<std::string> ReleaseNotes(const std::vector<std::string>& Lines) {
    // Zero or one line is returned unchanged, and no empty line is required.
    if (Lines.size() <= 1) return Lines;
    const auto Empty = std::find(Lines.begin(), Lines.end(), std::string());
    if (Empty == Lines.end())
        throw Exception("Information.rtf holds no empty line after its update table");
    // E.g. {"P;2;a.eee", "", "Notes"} gives {"Notes"}.
    return std::vector<std::string>(Empty + 1, Lines.end());
}
