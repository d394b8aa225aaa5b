/*
 * Reads and writes Wine's text registry files, user.reg and system.reg under the prefix, as if
 * they were the Windows registry. A file is parsed into a THive of key blocks whose items keep
 * their original lines. Serialising writes unchanged lines back as read and formats only values
 * that were changed or added. Each file has one cached parse, re-read when its mtime, size or
 * inode change. Each TRegistry call that touches a file takes the global lock, loads through that
 * cache, edits the cached hive and saves it atomically, restoring the previous hive when the save
 * fails.
 */
#include "platform/uRegistry.h"

#include "common/uUTF8Decoder.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------------------------
// Text conversions

// Decodes one code point at Pos; a byte that does not start a valid sequence stands for itself
// (Latin-1), so no input is ever lost.
uint32_t NextCodePoint(const std::string& S, size_t& Pos) {
    // Pos must be below S.size(). The lead byte sets the length: 110xxxxx gives 2 bytes, 1110xxxx
    // 3 and 11110xxx 4, while a continuation byte or 0xF8 and above leave Len at 0.
    const auto B0 = static_cast<unsigned char>(S[Pos]);
    int Len = 0;
    uint32_t Cp = 0;
    if (B0 < 0x80) {
        ++Pos;
        return B0;
    } else if ((B0 & 0xE0) == 0xC0) {
        Len = 2;
        Cp = B0 & 0x1F;
    } else if ((B0 & 0xF0) == 0xE0) {
        Len = 3;
        Cp = B0 & 0x0F;
    } else if ((B0 & 0xF8) == 0xF0) {
        Len = 4;
        Cp = B0 & 0x07;
    }
    // A lead byte with too few bytes left, e.g. 0xE2 as the last byte, comes back as code point
    // 0xE2 and Pos moves one byte.
    if (Len == 0 || Pos + Len > S.size()) {
        ++Pos;
        return B0;
    }
    for (int I = 1; I < Len; ++I) {
        const auto B = static_cast<unsigned char>(S[Pos + I]);
        // A byte that is not 10xxxxxx makes only the lead byte count, as Latin-1; decoding resumes
        // right after the lead byte, so the odd byte gets its own turn.
        if ((B & 0xC0) != 0x80) {
            ++Pos;
            return B0;
        }
        Cp = (Cp << 6) | (B & 0x3F);
    }
    Pos += Len;
    return Cp;
}

std::u16string ToUnits(const std::string& Text) {
    std::u16string Out;
    size_t Pos = 0;
    while (Pos < Text.size()) {
        const uint32_t Cp = NextCodePoint(Text, Pos);
        // From 0x10000 up a surrogate pair is written: for U+1F600, Cp - 0x10000 = 0xF600, giving
        // high 0xD800 + 0x3D = 0xD83D and low 0xDC00 + 0x200 = 0xDE00.
        if (Cp >= 0x10000) {
            Out += static_cast<char16_t>(0xD800 + ((Cp - 0x10000) >> 10));
            Out += static_cast<char16_t>(0xDC00 + ((Cp - 0x10000) & 0x3FF));
        } else {
            Out += static_cast<char16_t>(Cp);
        }
    }
    return Out;
}

std::string FromUnits(const std::u16string& Units) {
    std::string Out;
    for (size_t I = 0; I < Units.size(); ++I) {
        uint32_t U = Units[I];
        // A high surrogate followed by a low one is joined back into one code point; a surrogate
        // without its partner becomes U+FFFD.
        if (U >= 0xD800 && U < 0xDC00 && I + 1 < Units.size() && Units[I + 1] >= 0xDC00 &&
            Units[I + 1] < 0xE000) {
            U = 0x10000 + ((U - 0xD800) << 10) + (Units[I + 1] - 0xDC00);
            ++I;
        } else if (U >= 0xD800 && U < 0xE000) {
            U = 0xFFFD;
        }
        AppendUtf8(Out, U);
    }
    return Out;
}

// Little-endian, as Windows keeps registry strings: u'A' gives the bytes 0x41 0x00.
std::string UnitsToBytes(const std::u16string& Units) {
    std::string Out;
    Out.reserve(Units.size() * 2);
    for (char16_t U : Units) {
        Out += static_cast<char>(U & 0xFF);
        Out += static_cast<char>(U >> 8);
    }
    return Out;
}

std::u16string BytesToUnits(const std::string& Bytes) {
    std::u16string Out;
    // Bytes are taken in pairs, low byte first; an odd last byte is dropped.
    for (size_t I = 0; I + 1 < Bytes.size(); I += 2)
        Out += static_cast<char16_t>(static_cast<unsigned char>(Bytes[I]) |
                                     (static_cast<unsigned char>(Bytes[I + 1]) << 8));
    return Out;
}

char LowerAscii(char C) {
    // Folds only A–Z, so bytes of UTF-8 sequences compare exactly, and names differing only in
    // non-ASCII case are different keys.
    return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C;
}

bool SameText(const std::string& A, const std::string& B) {
    if (A.size() != B.size()) return false;
    for (size_t I = 0; I < A.size(); ++I)
        if (LowerAscii(A[I]) != LowerAscii(B[I])) return false;
    return true;
}

// True when Path lies below Parent ("" is the root, above everything).
bool IsBelow(const std::string& Path, const std::string& Parent) {
    // With Parent "Software", "Software\Wine" is below it but "SoftwareX" and "Software" itself
    // are not: a backslash must follow the prefix and something must follow the backslash.
    if (Parent.empty()) return !Path.empty();
    return Path.size() > Parent.size() + 1 && Path[Parent.size()] == '\\' &&
           SameText(Path.substr(0, Parent.size()), Parent);
}

bool IsAtOrBelow(const std::string& Path, const std::string& Parent) {
    return SameText(Path, Parent) || IsBelow(Path, Parent);
}

// ---------------------------------------------------------------------------------------------
// Wine's escaping: backslash, the end character(s), control characters as C or octal escapes,
// everything above 127 as \x with hexadecimal digits.

std::string Escape(const std::u16string& Units, const char* Specials, bool SkipTerminator) {
    // Indexed by a control unit below 32: an entry other than '.' is the letter written after a
    // backslash, and '.' means octal. With SkipTerminator a final NUL unit is left out, because
    // the closing quote ends the string.
    static const char Escapes[33] = ".......abtnvfr.............e....";
    std::string Out;
    char Buf[16];
    for (size_t I = 0; I < Units.size(); ++I) {
        const char16_t U = Units[I];
        const bool HasNext = I + 1 < Units.size();
        const char16_t Next = HasNext ? Units[I + 1] : 0;
        if (U > 127) {
            // Before a hex-digit character the escape is padded to four digits, since Unescape
            // reads at most four: U+00E9 then 'a' is written \x00e9a, but at the end simply \xe9.
            const bool NextIsHex = HasNext && Next < 128 && std::isxdigit(static_cast<int>(Next));
            std::snprintf(Buf, sizeof Buf, NextIsHex ? "\\x%04x" : "\\x%x", unsigned(U));
            Out += Buf;
        } else if (U < 32) {
            if (U == 0 && !HasNext && SkipTerminator) continue;
            if (Escapes[U] != '.') {
                Out += '\\';
                Out += Escapes[U];
            } else {
                // The same holds for octal: it is padded to three digits before an octal-digit
                // character, since Unescape reads up to three.
                const bool NextIsOctal = HasNext && Next >= '0' && Next <= '7';
                std::snprintf(Buf, sizeof Buf, NextIsOctal ? "\\%03o" : "\\%o", unsigned(U));
                Out += Buf;
            }
        } else {
            // Backslash and the caller's end characters get a backslash in front: a quote for
            // names and strings, brackets for key names.
            if (U == '\\' || std::strchr(Specials, static_cast<char>(U))) Out += '\\';
            Out += static_cast<char>(U);
        }
    }
    return Out;
}

int HexValue(char16_t C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

// Reads an escaped text from Line (as UTF-16 units) at Pos up to the unescaped End character;
// Pos ends behind it. False when the end character never comes.
bool Unescape(const std::u16string& Line, size_t& Pos, char16_t End, std::u16string& Out) {
    Out.clear();
    while (Pos < Line.size()) {
        char16_t C = Line[Pos++];
        if (C == End) return true;
        // A backslash as the last unit is kept as a plain backslash.
        if (C != '\\' || Pos >= Line.size()) {
            Out += C;
            continue;
        }
        C = Line[Pos++];
        switch (C) {
        case 'a':
            Out += u'\a';
            break;
        case 'b':
            Out += u'\b';
            break;
        case 'e':
            Out += char16_t(27);
            break;
        case 'f':
            Out += u'\f';
            break;
        case 'n':
            Out += u'\n';
            break;
        case 'r':
            Out += u'\r';
            break;
        case 't':
            Out += u'\t';
            break;
        case 'v':
            Out += u'\v';
            break;
        case 'x': {
            unsigned V = 0;
            int Digits = 0;
            // At most four hex digits, matching Escape's padding; \x with no digit after it stands
            // for the letter x itself.
            while (Digits < 4 && Pos < Line.size() && HexValue(Line[Pos]) >= 0) {
                V = V * 16 + HexValue(Line[Pos++]);
                ++Digits;
            }
            Out += Digits ? static_cast<char16_t>(V) : u'x';
            break;
        }
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7': {
            unsigned V = C - '0';
            int Digits = 1;
            // Up to three octal digits counting the first, so \101 gives unit 65 and \1019 gives
            // 65 then '9'.
            while (Digits < 3 && Pos < Line.size() && Line[Pos] >= '0' && Line[Pos] <= '7') {
                V = V * 8 + (Line[Pos++] - '0');
                ++Digits;
            }
            Out += static_cast<char16_t>(V);
            break;
        }
        // Any other escaped character, among them backslash, quote and the brackets, stands for
        // itself.
        default:
            Out += C;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The file in memory

struct TValueEntry {
    std::string Name; // UTF-8; "" is the default value "@"
    uint32_t Type = REG_NONE;
    std::string Data; // the bytes as Windows stores them
};

// One group of lines in a key block: a comment, a blank, a #time line, or a value with its
// continuation lines. Only values set IsValue and carry a parsed Value, and a non-empty Raw is
// written back verbatim.
struct TItem {
    std::vector<std::string> Raw; // lines as read; empty when the value was changed or is new
    bool IsValue = false;
    TValueEntry Value;
};

struct TKeyBlock {
    std::string Path;      // "Software\Microsoft", components separated by one "\"
    std::string HeaderRaw; // the "[...]" line as read; empty for a new block
    std::vector<TItem> Items;
};

// The whole file: the lines before the first key (header and comments), the key blocks in file
// order, and whether the last line ended in a newline, so that can be reproduced.
struct THive {
    std::vector<std::string> Preamble;
    std::vector<TKeyBlock> Keys;
    bool HadTrailingNewline = true;
};

const char* const HeaderLine = "WINE REGISTRY Version 2";

std::string TrimRight(std::string S) {
    while (!S.empty() && (S.back() == '\r' || S.back() == ' ' || S.back() == '\t'))
        S.pop_back();
    return S;
}

// Each parse error names the file and the 1-based line where the item began.
[[noreturn]] void Malformed(const std::string& File, size_t LineNo, const std::string& Why) {
    throw ERegistryException("Malformed registry file " + File + " at line " +
                             std::to_string(LineNo) + ": " + Why);
}

// Two hex digits per byte; commas, blanks, backslashes and line ends between bytes are skipped, so
// "de,ad,  be" gives three bytes. A lone digit or any other character is an error.
std::string ParseHexBytes(const std::string& Text, const std::string& File, size_t LineNo) {
    std::string Out;
    size_t I = 0;
    while (I < Text.size()) {
        const char C = Text[I];
        if (C == ',' || C == ' ' || C == '\t' || C == '\\' || C == '\r' || C == '\n') {
            ++I;
            continue;
        }
        const int Hi = HexValue(C);
        const int Lo = I + 1 < Text.size() ? HexValue(Text[I + 1]) : -1;
        if (Hi < 0 || Lo < 0) Malformed(File, LineNo, "bad hexadecimal data");
        Out += static_cast<char>(Hi * 16 + Lo);
        I += 2;
    }
    return Out;
}

// Logical is a value line with its continuations joined; ParseHive calls this only when the line
// starts with a quote or '@', so Units[0] exists.
TValueEntry ParseValue(const std::string& Logical, const std::string& File, size_t LineNo) {
    TValueEntry V;
    const std::u16string Units = ToUnits(Logical);
    size_t Pos = 0;
    if (Units[0] == '@') {
        Pos = 1;
    } else {
        Pos = 1; // behind the opening quote
        std::u16string Name;
        if (!Unescape(Units, Pos, u'"', Name))
            Malformed(File, LineNo, "value name without closing quote");
        V.Name = FromUnits(Name);
    }
    if (Pos >= Units.size() || Units[Pos] != '=')
        Malformed(File, LineNo, "\"=\" expected after the value name");
    ++Pos;
    const std::u16string Rest = Units.substr(Pos);
    auto StartsWith = [&](const char16_t* P) { return Rest.rfind(P, 0) == 0; };
    // String data runs to the first unescaped quote, and a NUL unit is appended because the stored
    // data carries its terminator: "ab" becomes the 6 bytes 61 00 62 00 00 00.
    auto StringData = [&](size_t From) {
        size_t P = From;
        std::u16string S;
        if (!Unescape(Rest, P, u'"', S)) Malformed(File, LineNo, "string without closing quote");
        S += char16_t(0);
        return UnitsToBytes(S);
    };
    if (StartsWith(u"\"")) {
        V.Type = REG_SZ;
        V.Data = StringData(1);
    } else if (StartsWith(u"str(")) {
        // str(<type>):"..." carries the type in hexadecimal before the quoted text.
        const size_t Close = Rest.find(u"):\"");
        if (Close == std::u16string::npos) Malformed(File, LineNo, "bad str() value");
        V.Type = static_cast<uint32_t>(
            std::strtoul(FromUnits(Rest.substr(4, Close - 4)).c_str(), nullptr, 16));
        V.Data = StringData(Close + 3);
    } else if (StartsWith(u"dword:")) {
        // One to eight hex digits, stored as four bytes lowest first: dword:00000102 becomes 02 01
        // 00 00.
        const std::string Hex = TrimRight(FromUnits(Rest.substr(6)));
        if (Hex.empty() || Hex.size() > 8 ||
            Hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            Malformed(File, LineNo, "bad dword value");
        const auto N = static_cast<uint32_t>(std::strtoul(Hex.c_str(), nullptr, 16));
        V.Type = REG_DWORD;
        for (int I = 0; I < 4; ++I)
            V.Data += static_cast<char>((N >> (8 * I)) & 0xFF);
    } else if (StartsWith(u"hex:")) {
        V.Type = REG_BINARY;
        V.Data = ParseHexBytes(FromUnits(Rest.substr(4)), File, LineNo);
    } else if (StartsWith(u"hex(")) {
        // hex(<type>): stores any other type as raw bytes, with the type given in hexadecimal.
        const size_t Close = Rest.find(u"):");
        if (Close == std::u16string::npos) Malformed(File, LineNo, "bad hex() value");
        V.Type = static_cast<uint32_t>(
            std::strtoul(FromUnits(Rest.substr(4, Close - 4)).c_str(), nullptr, 16));
        V.Data = ParseHexBytes(FromUnits(Rest.substr(Close + 2)), File, LineNo);
    } else {
        Malformed(File, LineNo, "unknown value form");
    }
    return V;
}

// Splits on '\n' only, leaving any '\r' to TrimRight, and requires the Wine header as the first
// line. It then sorts the lines into the preamble, key headers and the items of the current key.
THive ParseHive(const std::string& Text, const std::string& File) {
    THive H;
    std::vector<std::string> Lines;
    size_t Start = 0;
    while (Start < Text.size()) {
        size_t End = Text.find('\n', Start);
        if (End == std::string::npos) {
            Lines.push_back(Text.substr(Start));
            H.HadTrailingNewline = false;
            break;
        }
        Lines.push_back(Text.substr(Start, End - Start));
        Start = End + 1;
    }
    if (Lines.empty() || TrimRight(Lines[0]) != HeaderLine)
        throw ERegistryException("Not a Wine registry file: " + File +
                                 " (the first line is not \"" + HeaderLine + "\")");
    TKeyBlock* Current = nullptr;
    for (size_t I = 0; I < Lines.size(); ++I) {
        const std::string Line = TrimRight(Lines[I]);
        const size_t LineNo = I + 1;
        if (!Line.empty() && Line[0] == '[') {
            const std::u16string Units = ToUnits(Line);
            size_t Pos = 1;
            std::u16string Path;
            if (!Unescape(Units, Pos, u']', Path))
                Malformed(File, LineNo, "key name without closing \"]\"");
            std::string P = FromUnits(Path);
            // Trailing backslashes are dropped, so [Software\] and [Software] name the same path.
            while (!P.empty() && P.back() == '\\')
                P.pop_back();
            // HeaderRaw keeps the original line, timestamp included, so an unchanged key is
            // written back as read.
            H.Keys.push_back({P, Lines[I], {}});
            // The pointer into H.Keys would be invalidated by the next push_back, but it is
            // reassigned right after each one.
            Current = &H.Keys.back();
            continue;
        }
        if (!Current) {
            H.Preamble.push_back(Lines[I]);
            continue;
        }
        TItem Item;
        Item.Raw.push_back(Lines[I]);
        if (!Line.empty() && (Line[0] == '"' || Line[0] == '@')) {
            std::string Logical = Line;
            // A value line ending in a backslash continues on the next line: the backslash is
            // dropped and the trimmed next line appended, and every raw line stays in the same
            // item.
            while (!Logical.empty() && Logical.back() == '\\' && I + 1 < Lines.size()) {
                ++I;
                Item.Raw.push_back(Lines[I]);
                Logical.pop_back();
                Logical += TrimRight(Lines[I]);
            }
            Item.IsValue = true;
            Item.Value = ParseValue(Logical, File, LineNo);
        } else if (!Line.empty() && Line[0] != '#' && Line[0] != ';') {
            Malformed(File, LineNo, "a key, a value or a comment expected");
        }
        Current->Items.push_back(std::move(Item));
    }
    return H;
}

// True for data made of whole UTF-16 units ending in a NUL unit; only such data can be written
// back in the quoted form.
bool IsStringForm(const TValueEntry& V) {
    return V.Data.size() >= 2 && V.Data.size() % 2 == 0 && V.Data[V.Data.size() - 1] == 0 &&
           V.Data[V.Data.size() - 2] == 0;
}

std::string FormatValue(const TValueEntry& V) {
    std::string Out = V.Name.empty() ? "@=" : "\"" + Escape(ToUnits(V.Name), "\"", false) + "\"=";
    const bool Stringy = V.Type == REG_SZ || V.Type == REG_EXPAND_SZ || V.Type == REG_MULTI_SZ;
    char Buf[32];
    // REG_SZ needs no prefix; REG_EXPAND_SZ and REG_MULTI_SZ are marked str(<type>). Stringy data
    // without the terminator falls through to the hex(<type>) form.
    if (Stringy && IsStringForm(V)) {
        if (V.Type != REG_SZ) {
            std::snprintf(Buf, sizeof Buf, "str(%x):", unsigned(V.Type));
            Out += Buf;
        }
        Out += "\"" + Escape(BytesToUnits(V.Data), "\"", true) + "\"";
        return Out;
    }
    // A DWORD is printed as such only from exactly four bytes, read lowest byte first; any other
    // size goes out as hex.
    if (V.Type == REG_DWORD && V.Data.size() == 4) {
        uint32_t N = 0;
        for (int I = 3; I >= 0; --I)
            N = (N << 8) | static_cast<unsigned char>(V.Data[I]);
        std::snprintf(Buf, sizeof Buf, "dword:%08x", unsigned(N));
        return Out + Buf;
    }
    if (V.Type == REG_BINARY)
        Out += "hex:";
    else {
        std::snprintf(Buf, sizeof Buf, "hex(%x):", unsigned(V.Type));
        Out += Buf;
    }
    // Count tracks the width of the current line, starting after the name prefix. After a comma
    // that passes 76 characters, the line breaks with a backslash and a two-blank indent, which
    // ParseHexBytes skips when reading.
    size_t Count = Out.size();
    for (size_t I = 0; I < V.Data.size(); ++I) {
        std::snprintf(Buf, sizeof Buf, "%02x", unsigned(static_cast<unsigned char>(V.Data[I])));
        Out += Buf;
        Count += 2;
        if (I + 1 < V.Data.size()) {
            Out += ',';
            if (++Count > 76) {
                Out += "\\\n  ";
                Count = 2;
            }
        }
    }
    return Out;
}

std::string FileTimeHex() {
    // 100-ns intervals since 1601, as Wine stamps its keys.
    const unsigned long long Ticks =
        (static_cast<unsigned long long>(std::time(nullptr)) + 11644473600ULL) * 10000000ULL;
    char Buf[32];
    std::snprintf(Buf, sizeof Buf, "#time=%llx", Ticks);
    return Buf;
}

// New key blocks get a header built from the escaped path and the current time in seconds, in
// place of a header line read from the file.
std::string SerializeHive(const THive& H) {
    std::string Out;
    auto Line = [&](const std::string& L) {
        Out += L;
        Out += '\n';
    };
    for (const auto& L : H.Preamble)
        Line(L);
    for (const auto& K : H.Keys) {
        if (K.HeaderRaw.empty()) {
            // Out ends in '\n'; when the character before it is also '\n', the last line is
            // already blank and no extra blank is added.
            if (!Out.empty() && Out.size() >= 2 && Out[Out.size() - 2] != '\n') Line("");
            Line("[" + Escape(ToUnits(K.Path), "[]", false) + "] " +
                 std::to_string(static_cast<long long>(std::time(nullptr))));
        } else {
            Line(K.HeaderRaw);
        }
        for (const auto& It : K.Items) {
            if (!It.Raw.empty())
                for (const auto& L : It.Raw)
                    Line(L);
            else
                Line(FormatValue(It.Value));
        }
    }
    // The final newline is dropped only when the file as read had none, so an unchanged file keeps
    // its bytes.
    if (!H.HadTrailingNewline && !Out.empty()) Out.pop_back();
    return Out;
}

// ---------------------------------------------------------------------------------------------
// One cached copy per file, re-read whenever the file on disk changed under us.

struct TCacheEntry {
    // Exists false means the file was missing at the last look; the stamp fields are then not
    // compared.
    THive Hive;
    bool Exists = false;
    struct timespec MTime {};
    off_t Size = -1;
    ino_t Inode = 0;
};

// Guards the cache and all file access; each public call that touches a file holds it for the
// whole load, edit and save.
std::recursive_mutex GLock;
std::map<std::string, TCacheEntry>& Cache() {
    static std::map<std::string, TCacheEntry> C;
    return C;
}

// Equal nanosecond mtime, size and inode; a replace by rename, as SaveHive does, brings a new
// inode even within the same second.
bool SameStamp(const TCacheEntry& E, const struct stat& St) {
    return E.Exists && E.MTime.tv_sec == St.st_mtim.tv_sec &&
           E.MTime.tv_nsec == St.st_mtim.tv_nsec && E.Size == St.st_size && E.Inode == St.st_ino;
}

void Remember(TCacheEntry& E, const std::string& File) {
    struct stat St {};
    if (stat(File.c_str(), &St) == 0) {
        E.Exists = true;
        E.MTime = St.st_mtim;
        E.Size = St.st_size;
        E.Inode = St.st_ino;
    } else {
        E.Exists = false;
    }
}

TCacheEntry& LoadHive(const std::string& File) {
    // std::map keeps the entry's address while other files are added, so the returned reference
    // stays usable.
    TCacheEntry& E = Cache()[File];
    struct stat St {};
    if (stat(File.c_str(), &St) != 0) {
        // A missing file resets the entry to an empty hive, which reads as a registry with no
        // keys.
        E = TCacheEntry{};
        return E;
    }
    if (SameStamp(E, St)) return E;
    FILE* F = std::fopen(File.c_str(), "rb");
    if (!F)
        throw ERegistryException("Cannot read registry file " + File + ": " + std::strerror(errno));
    std::string Text;
    char Buf[65536];
    size_t N;
    while ((N = std::fread(Buf, 1, sizeof Buf, F)) > 0)
        Text.append(Buf, N);
    std::fclose(F);
    THive H = ParseHive(Text, File); // throws before the cache is touched
    E.Hive = std::move(H);
    Remember(E, File);
    return E;
}

void SaveHive(const std::string& File, TCacheEntry& E) {
    // A hive with no preamble (a file that did not exist) gets the Wine header, a relative-to
    // comment chosen by whether the file is system.reg, and a blank line.
    if (E.Hive.Preamble.empty())
        E.Hive.Preamble = {HeaderLine,
                           File.size() >= 10 && File.substr(File.size() - 10) == "system.reg"
                               ? ";; All keys relative to \\\\Machine"
                               : ";; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000",
                           ""};
    const std::string Text = SerializeHive(E.Hive);
    // The text goes to a mkstemp sibling in the same folder, is synced, then renamed over File, so
    // readers see either the old text or the whole new one.
    std::string Temp = File + ".XXXXXX";
    const int Fd = mkstemp(Temp.data());
    if (Fd < 0)
        throw ERegistryException("Cannot write registry file " + File + ": " +
                                 std::strerror(errno));
    struct stat Old {};
    // mkstemp creates the file as 0600, so it takes the old file's permission bits, or 0644 when
    // there was no old file.
    fchmod(Fd, stat(File.c_str(), &Old) == 0 ? (Old.st_mode & 07777) : 0644);
    size_t Done = 0;
    bool Ok = true;
    while (Done < Text.size()) {
        const ssize_t W = write(Fd, Text.data() + Done, Text.size() - Done);
        if (W <= 0) {
            if (W < 0 && errno == EINTR) continue;
            Ok = false;
            break;
        }
        Done += static_cast<size_t>(W);
    }
    Ok = Ok && fsync(Fd) == 0;
    // close runs even when writing failed, so the descriptor is released on every path.
    Ok = (close(Fd) == 0) && Ok;
    if (!Ok || std::rename(Temp.c_str(), File.c_str()) != 0) {
        const std::string Why = std::strerror(errno);
        unlink(Temp.c_str());
        throw ERegistryException("Cannot write registry file " + File + ": " + Why);
    }
    // Stamps the cache with the new file, so the next LoadHive does not re-read what was just
    // written.
    Remember(E, File);
}

// Keys are only created inside an existing prefix folder; the registry file itself may still be
// missing.
bool PrefixExists() {
    struct stat St {};
    return stat(WinePrefix().c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

// A key exists when a block has its path or lies below it, so a lone block [A\B\C] makes A and A\B
// exist too. The empty path, the root, always exists.
bool KeyExistsIn(const THive& H, const std::string& Path) {
    if (Path.empty()) return true;
    for (const auto& K : H.Keys)
        if (IsAtOrBelow(K.Path, Path)) return true;
    return false;
}

TKeyBlock* FindBlock(THive& H, const std::string& Path) {
    for (auto& K : H.Keys)
        if (SameText(K.Path, Path)) return &K;
    return nullptr;
}

std::string ParentOf(const std::string& Path) {
    const auto P = Path.rfind('\\');
    return P == std::string::npos ? std::string() : Path.substr(0, P);
}

// A block for Path, placed behind the last block of its nearest listed ancestor's tree so the
// file keeps its tree order.
TKeyBlock& EnsureBlock(THive& H, const std::string& Path) {
    if (TKeyBlock* B = FindBlock(H, Path)) return *B;
    size_t InsertAt = H.Keys.size();
    bool Placed = false;
    // When Path is only implied by existing descendants, its block goes right before the first of
    // them.
    for (size_t I = 0; I < H.Keys.size(); ++I)
        if (IsBelow(H.Keys[I].Path, Path)) { // an implied key: put it before its first child
            InsertAt = I;
            Placed = true;
            break;
        }
    // Otherwise the search walks up the ancestors and puts the block behind the last block at or
    // below the nearest one found; adding A\X to blocks A, A\B, C puts it after A\B. With no
    // ancestor listed, it goes at the end.
    for (std::string Anc = ParentOf(Path); !Placed && !Anc.empty(); Anc = ParentOf(Anc)) {
        for (size_t I = H.Keys.size(); I-- > 0;)
            if (IsAtOrBelow(H.Keys[I].Path, Anc)) {
                InsertAt = I + 1;
                Placed = true;
                break;
            }
    }
    TKeyBlock B;
    B.Path = Path;
    // A new block starts with a #time line and ends with a blank line, before which WriteRaw
    // inserts values.
    TItem Time;
    Time.Raw.push_back(FileTimeHex());
    TItem Blank;
    Blank.Raw.emplace_back();
    B.Items.push_back(Time);
    B.Items.push_back(Blank);
    // The returned reference points into H.Keys and is invalidated by the next insert there.
    return *H.Keys.insert(H.Keys.begin() + static_cast<long>(InsertAt), std::move(B));
}

TItem* FindValue(TKeyBlock* B, const std::string& Name) {
    if (!B) return nullptr;
    for (auto& It : B->Items)
        if (It.IsValue && SameText(It.Value.Name, Name)) return &It;
    return nullptr;
}

std::string NormalizePath(const std::string& P) {
    std::string Out;
    for (char C : P) {
        if (C == '\\' && (Out.empty() || Out.back() == '\\')) continue;
        Out += C;
    }
    while (!Out.empty() && Out.back() == '\\')
        Out.pop_back();
    return Out;
}

} // namespace

// -------------------------------------------------------------------------------------------------

std::string Utf8ToUtf16Le(const std::string& Text) {
    // Gives the bytes without a terminator; bytes that are not valid UTF-8 go through as Latin-1
    // code points.
    return UnitsToBytes(ToUnits(Text));
}
std::string Utf16LeToUtf8(const std::string& Bytes) {
    return FromUnits(BytesToUnits(Bytes));
}

std::string WinePrefix() {
    // WINEPREFIX when set and non-empty, else $HOME/.wine, with trailing slashes removed; without
    // HOME it is /.wine.
    const char* P = std::getenv("WINEPREFIX");
    std::string Prefix;
    if (P && *P)
        Prefix = P;
    else {
        const char* Home = std::getenv("HOME");
        Prefix = std::string(Home && *Home ? Home : "") + "/.wine";
    }
    while (Prefix.size() > 1 && Prefix.back() == '/')
        Prefix.pop_back();
    return Prefix;
}

std::string RegistryFileName(TRegRoot Root) {
    // Only HKEY_LOCAL_MACHINE maps to system.reg; every other root uses user.reg.
    return WinePrefix() + (Root == HKEY_LOCAL_MACHINE ? "/system.reg" : "/user.reg");
}

std::string WinePathToLinux(const std::string& WinPath) {
    std::string Rest = WinPath;
    for (char& C : Rest)
        if (C == '\\') C = '/';
    // A drive path goes through the prefix's dosdevices folder with the letter lower-cased, so
    // C:\Windows becomes <prefix>/dosdevices/c:/Windows. Any other path only has its backslashes
    // turned to slashes.
    if (Rest.size() >= 2 && Rest[1] == ':' && std::isalpha(static_cast<unsigned char>(Rest[0]))) {
        std::string Tail = Rest.substr(2);
        if (!Tail.empty() && Tail[0] != '/') Tail = "/" + Tail;
        return WinePrefix() + "/dosdevices/" + LowerAscii(Rest[0]) + ":" + Tail;
    }
    return Rest;
}

std::string LinuxPathToWine(const std::string& Path) {
    const std::string Dos = WinePrefix() + "/dosdevices/";
    std::string Drive = "Z:";
    std::string Tail = Path;
    // A path under dosdevices with a drive letter keeps that drive, upper-cased; every other path
    // is given as drive Z:, so /home/a becomes Z:\home\a.
    if (Path.compare(0, Dos.size(), Dos) == 0 && Path.size() >= Dos.size() + 2 &&
        Path[Dos.size() + 1] == ':') {
        Drive = std::string(1, static_cast<char>(std::toupper(Path[Dos.size()]))) + ":";
        Tail = Path.substr(Dos.size() + 2);
    }
    for (char& C : Tail)
        if (C == '/') C = '\\';
    if (Tail.empty() || Tail[0] != '\\') Tail = "\\" + Tail;
    return Drive + Tail;
}

TRegistry::TRegistry(TRegRoot Root) : FRoot(Root) {}

void TRegistry::SetRootKey(TRegRoot Root) {
    // The open path belongs to the old root's file, so it is closed first.
    CloseKey();
    FRoot = Root;
}

std::string TRegistry::Resolve(const std::string& Key) const {
    // A leading backslash makes Key absolute; otherwise it is relative to the open key when one is
    // open, else to the root.
    if (!Key.empty() && Key[0] == '\\') return NormalizePath(Key);
    if (FOpen && !FCurrentPath.empty()) return NormalizePath(FCurrentPath + "\\" + Key);
    return NormalizePath(Key);
}

void TRegistry::RequireOpen() const {
    if (!FOpen) throw ERegistryException("No registry key is open");
}

bool TRegistry::OpenKey(const std::string& Key, bool CanCreate) {
    const std::string Path = Resolve(Key);
    // Existence is checked with the absolute form so the path already resolved is not resolved
    // against the open key a second time.
    if (!KeyExists("\\" + Path)) {
        // A missing key with CanCreate false returns false and leaves any open key as it was.
        if (!CanCreate || !CreateKey("\\" + Path)) return false;
    }
    FCurrentPath = Path;
    FOpen = true;
    return true;
}

bool TRegistry::OpenKeyReadOnly(const std::string& Key) {
    return OpenKey(Key, false);
}

void TRegistry::CloseKey() {
    FOpen = false;
    FCurrentPath.clear();
}

bool TRegistry::KeyExists(const std::string& Key) {
    std::lock_guard<std::recursive_mutex> L(GLock);
    return KeyExistsIn(LoadHive(RegistryFileName(FRoot)).Hive, Resolve(Key));
}

bool TRegistry::CreateKey(const std::string& Key) {
    std::lock_guard<std::recursive_mutex> L(GLock);
    const std::string File = RegistryFileName(FRoot);
    const std::string Path = Resolve(Key);
    TCacheEntry& E = LoadHive(File);
    // An existing or implied key writes nothing and gives true; a missing prefix folder gives
    // false rather than creating one.
    if (KeyExistsIn(E.Hive, Path)) return true;
    if (!PrefixExists()) return false;
    // The hive is copied before editing so a failed save can put the cache back in step with the
    // unchanged file.
    THive Before = E.Hive;
    EnsureBlock(E.Hive, Path);
    try {
        SaveHive(File, E);
    } catch (...) {
        E.Hive = std::move(Before);
        throw;
    }
    return true;
}

bool TRegistry::DeleteKey(const std::string& Key) {
    std::lock_guard<std::recursive_mutex> L(GLock);
    const std::string File = RegistryFileName(FRoot);
    const std::string Path = Resolve(Key);
    // The root itself cannot be deleted.
    if (Path.empty()) return false;
    TCacheEntry& E = LoadHive(File);
    if (!KeyExistsIn(E.Hive, Path)) return false;
    THive Before = E.Hive;
    size_t FirstRemoved = E.Hive.Keys.size();
    // Walks backwards so erasing does not shift blocks still to be checked; FirstRemoved ends at
    // the lowest erased index, where a kept parent block is put.
    for (size_t I = E.Hive.Keys.size(); I-- > 0;)
        if (IsAtOrBelow(E.Hive.Keys[I].Path, Path)) {
            E.Hive.Keys.erase(E.Hive.Keys.begin() + static_cast<long>(I));
            FirstRemoved = I;
        }
    // The parent may have existed only through the key just removed; keep it.
    const std::string Parent = ParentOf(Path);
    if (!Parent.empty() && !KeyExistsIn(E.Hive, Parent)) {
        TKeyBlock B;
        B.Path = Parent;
        TItem Time, Blank;
        Time.Raw.push_back(FileTimeHex());
        Blank.Raw.emplace_back();
        B.Items = {Time, Blank};
        E.Hive.Keys.insert(E.Hive.Keys.begin() + static_cast<long>(FirstRemoved), std::move(B));
    }
    try {
        SaveHive(File, E);
    } catch (...) {
        E.Hive = std::move(Before);
        throw;
    }
    // The open key is closed when it was the deleted key or lay inside it.
    if (FOpen && IsAtOrBelow(FCurrentPath, Path)) CloseKey();
    return true;
}

std::vector<std::string> TRegistry::GetKeyNames() {
    RequireOpen();
    std::lock_guard<std::recursive_mutex> L(GLock);
    const THive& H = LoadHive(RegistryFileName(FRoot)).Hive;
    std::vector<std::string> Names;
    // Skip is the length of the open path plus its backslash; at the root nothing is skipped.
    const size_t Skip = FCurrentPath.empty() ? 0 : FCurrentPath.size() + 1;
    for (const auto& K : H.Keys) {
        if (!IsBelow(K.Path, FCurrentPath)) continue;
        const std::string Tail = K.Path.substr(Skip);
        // Only the first component below the open key is a subkey name; repeats from deeper
        // blocks, compared without case, are listed once, in file order.
        const std::string Name = Tail.substr(0, Tail.find('\\'));
        bool Seen = false;
        for (const auto& N : Names)
            Seen = Seen || SameText(N, Name);
        if (!Seen) Names.push_back(Name);
    }
    return Names;
}

bool TRegistry::HasSubKeys() {
    return !GetKeyNames().empty();
}

std::vector<std::string> TRegistry::GetValueNames() {
    RequireOpen();
    std::lock_guard<std::recursive_mutex> L(GLock);
    std::vector<std::string> Names;
    TKeyBlock* B = FindBlock(LoadHive(RegistryFileName(FRoot)).Hive, FCurrentPath);
    // An implied key has no block and so no values, which gives an empty list.
    if (B)
        for (const auto& It : B->Items)
            if (It.IsValue) Names.push_back(It.Value.Name);
    return Names;
}

bool TRegistry::ValueExists(const std::string& Name) {
    TRegDataInfo Info;
    return GetDataInfo(Name, Info);
}

bool TRegistry::GetDataInfo(const std::string& Name, TRegDataInfo& Info) {
    Info = TRegDataInfo{};
    // Unlike the calls that use RequireOpen, this answers false when no key is open.
    if (!FOpen) return false;
    std::lock_guard<std::recursive_mutex> L(GLock);
    TItem* It = FindValue(FindBlock(LoadHive(RegistryFileName(FRoot)).Hive, FCurrentPath), Name);
    if (!It) return false;
    Info.RawType = It->Value.Type;
    Info.DataSize = static_cast<int>(It->Value.Data.size());
    // Types other than these four give rdUnknown, while RawType still holds the stored type.
    switch (It->Value.Type) {
    case REG_SZ:
        Info.RegData = rdString;
        break;
    case REG_EXPAND_SZ:
        Info.RegData = rdExpandString;
        break;
    case REG_DWORD:
        Info.RegData = rdInteger;
        break;
    case REG_BINARY:
        Info.RegData = rdBinary;
        break;
    default:
        Info.RegData = rdUnknown;
    }
    return true;
}

TRegDataType TRegistry::GetDataType(const std::string& Name) {
    TRegDataInfo Info;
    GetDataInfo(Name, Info);
    return Info.RegData;
}

int TRegistry::GetDataSize(const std::string& Name) {
    TRegDataInfo Info;
    // -1 means the value does not exist or no key is open.
    return GetDataInfo(Name, Info) ? Info.DataSize : -1;
}

std::string TRegistry::ReadBinaryData(const std::string& Name) {
    RequireOpen();
    std::lock_guard<std::recursive_mutex> L(GLock);
    TItem* It = FindValue(FindBlock(LoadHive(RegistryFileName(FRoot)).Hive, FCurrentPath), Name);
    // A missing value raises the same text as a wrong type.
    if (!It) throw ERegistryException("Invalid data type for '" + Name + "'");
    return It->Value.Data;
}

uint32_t TRegistry::ReadRawType(const std::string& Name) {
    TRegDataInfo Info;
    if (!GetDataInfo(Name, Info)) throw ERegistryException("Invalid data type for '" + Name + "'");
    return Info.RawType;
}

std::string TRegistry::ReadString(const std::string& Name) {
    TRegDataInfo Info;
    if (!GetDataInfo(Name, Info) || (Info.RegData != rdString && Info.RegData != rdExpandString))
        throw ERegistryException("Invalid data type for '" + Name + "'");
    std::u16string Units = BytesToUnits(ReadBinaryData(Name));
    // Data is cut at the first NUL unit, so the stored terminator and anything behind it are not
    // returned.
    const auto Zero = Units.find(char16_t(0));
    if (Zero != std::u16string::npos) Units.resize(Zero);
    return FromUnits(Units);
}

int TRegistry::ReadInteger(const std::string& Name) {
    TRegDataInfo Info;
    if (!GetDataInfo(Name, Info) || Info.RegData != rdInteger || Info.DataSize != 4)
        throw ERegistryException("Invalid data type for '" + Name + "'");
    const std::string D = ReadBinaryData(Name);
    uint32_t N = 0;
    for (int I = 3; I >= 0; --I)
        N = (N << 8) | static_cast<unsigned char>(D[I]);
    return static_cast<int>(N);
}

void TRegistry::WriteRaw(const std::string& Name, uint32_t Type, const std::string& Bytes) {
    RequireOpen();
    std::lock_guard<std::recursive_mutex> L(GLock);
    const std::string File = RegistryFileName(FRoot);
    TCacheEntry& E = LoadHive(File);
    // Writing to a key with no block yet creates that block, which needs the prefix folder.
    if (!KeyExistsIn(E.Hive, FCurrentPath) && !PrefixExists())
        throw ERegistryException("Cannot write registry file " + File +
                                 ": the Wine prefix does not exist");
    THive Before = E.Hive;
    TKeyBlock& B = EnsureBlock(E.Hive, FCurrentPath);
    TItem* It = FindValue(&B, Name);
    if (It) {
        // Clearing Raw makes SerializeHive format the value anew instead of writing its old lines.
        It->Raw.clear();
        It->Value.Type = Type;
        It->Value.Data = Bytes;
    } else {
        // New values go behind the last value (or the last comment) of the key, before the
        // blank line that ends the block.
        size_t At = B.Items.size();
        // Steps back over trailing blank items, so for items #time, "a"=..., blank the new value
        // is inserted at index 2, before the block's closing blank.
        while (At > 0 && !B.Items[At - 1].IsValue && !B.Items[At - 1].Raw.empty() &&
               TrimRight(B.Items[At - 1].Raw[0]).empty())
            --At;
        TItem N;
        N.IsValue = true;
        N.Value = {Name, Type, Bytes};
        B.Items.insert(B.Items.begin() + static_cast<long>(At), std::move(N));
    }
    try {
        SaveHive(File, E);
    } catch (...) {
        E.Hive = std::move(Before);
        throw;
    }
}

void TRegistry::WriteString(const std::string& Name, const std::string& Value) {
    // Stored as UTF-16LE with its NUL unit, the same bytes ParseValue builds from a quoted string.
    WriteRaw(Name, REG_SZ, UnitsToBytes(ToUnits(Value) + char16_t(0)));
}

void TRegistry::WriteExpandString(const std::string& Name, const std::string& Value) {
    WriteRaw(Name, REG_EXPAND_SZ, UnitsToBytes(ToUnits(Value) + char16_t(0)));
}

void TRegistry::WriteInteger(const std::string& Name, int Value) {
    std::string D;
    // Lowest byte first, as ParseValue reads dword lines; -1 becomes ff ff ff ff.
    const auto N = static_cast<uint32_t>(Value);
    for (int I = 0; I < 4; ++I)
        D += static_cast<char>((N >> (8 * I)) & 0xFF);
    WriteRaw(Name, REG_DWORD, D);
}

void TRegistry::WriteBinaryData(const std::string& Name, const std::string& Bytes) {
    WriteRaw(Name, REG_BINARY, Bytes);
}

bool TRegistry::DeleteValue(const std::string& Name) {
    RequireOpen();
    std::lock_guard<std::recursive_mutex> L(GLock);
    const std::string File = RegistryFileName(FRoot);
    TCacheEntry& E = LoadHive(File);
    TKeyBlock* B = FindBlock(E.Hive, FCurrentPath);
    if (!FindValue(B, Name)) return false;
    THive Before = E.Hive;
    B = FindBlock(E.Hive, FCurrentPath);
    // Only the first value with that name, compared without case, is removed.
    for (size_t I = 0; I < B->Items.size(); ++I)
        if (B->Items[I].IsValue && SameText(B->Items[I].Value.Name, Name)) {
            B->Items.erase(B->Items.begin() + static_cast<long>(I));
            break;
        }
    try {
        SaveHive(File, E);
    } catch (...) {
        E.Hive = std::move(Before);
        throw;
    }
    return true;
}
