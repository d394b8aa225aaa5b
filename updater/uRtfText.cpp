#include "updater/uRtfText.h"

#include "common/uUTF8Decoder.h"

#include <cctype>
#include <cstdlib>
#include <set>

namespace {

// Documents of the update site are written in the Windows Western code page; its bytes
// 0x80-0x9F differ from Latin-1, the rest are the same code points.
unsigned Cp1252ToUnicode(unsigned char B) {
    // One entry per byte 0x80-0x9F, indexed by B - 0x80; e.g. byte 0x85 reads High[5].
    static const unsigned High[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    if (B >= 0x80 && B < 0xA0) return High[B - 0x80];
    // Every other byte keeps its value as the code point, e.g. 0xE9 stays 0xE9.
    return B;
}

// Groups opened by one of these words hold no displayed text.
const std::set<std::string>& SkippedDestinations() {
    // Matched case-sensitively, and only for the first control word of a group, so "\info" in the
    // middle of a group hides nothing.
    static const std::set<std::string> Words = {"fonttbl",
                                                "colortbl",
                                                "stylesheet",
                                                "info",
                                                "pict",
                                                "object",
                                                "header",
                                                "headerl",
                                                "headerr",
                                                "headerf",
                                                "footer",
                                                "footerl",
                                                "footerr",
                                                "footerf",
                                                "footnote",
                                                "listtable",
                                                "listoverridetable",
                                                "rsidtbl",
                                                "generator",
                                                "xmlnstbl",
                                                "themedata",
                                                "colorschememapping",
                                                "latentstyles",
                                                "datastore",
                                                "filetbl",
                                                "revtbl",
                                                "mmathPr",
                                                "pgdsctbl",
                                                "fldinst",
                                                "author",
                                                "operator",
                                                "title",
                                                "subject",
                                                "comment",
                                                "keywords",
                                                "doccomm",
                                                "company",
                                                "bkmkstart",
                                                "bkmkend",
                                                "xe",
                                                "tc",
                                                "private",
                                                "nonshppict",
                                                "shpinst",
                                                "template",
                                                "userprops"};
    return Words;
}

struct TGroupState {
    // Nested groups inherit Skip because '{' copies the current state, so a skipped destination
    // hides all of its subgroups too.
    bool Skip = false;
    int Uc = 1; // characters of fallback text after each \uN
};

class TRtfReader {
public:
    // Keeps a reference to Rtf, which must outlive the reader.
    explicit TRtfReader(const std::string& Rtf) : S(Rtf) {}

    std::string Run() {
        // This base state is never popped, so an unbalanced '}' cannot empty the stack.
        Stack.push_back(TGroupState{});
        while (I < S.size()) {
            const char C = S[I];
            if (C == '{') {
                ++I;
                // A new group starts with a copy of its parent's state; GroupStart lets the next
                // control word be taken as a destination.
                Stack.push_back(Stack.back());
                GroupStart = true;
                FallbackLeft = 0;
                continue;
            }
            if (C == '}') {
                ++I;
                if (Stack.size() > 1) Stack.pop_back();
                GroupStart = false;
                FallbackLeft = 0;
                continue;
            }
            if (C == '\\') {
                ReadControl();
                continue;
            }
            ++I;
            GroupStart = false;
            if (C == '\r' || C == '\n') continue; // source line breaks are not text
            // Literal bytes are also subject to the fallback count and Skip in Emit.
            Emit(Cp1252ToUnicode(static_cast<unsigned char>(C)));
        }
        // A high surrogate still waiting at the end becomes U+FFFD.
        FlushSurrogate();
        return Out;
    }

private:
    TGroupState& State() { return Stack.back(); }

    void Emit(unsigned Cp) {
        // The fallback count is checked before Skip, so it runs down even inside skipped text.
        if (FallbackLeft > 0) {
            --FallbackLeft;
            return;
        }
        if (State().Skip) return;
        // A character after a lone high surrogate first writes U+FFFD for that surrogate.
        FlushSurrogate();
        AppendUtf8(Out, Cp);
    }

    void EmitUnicode(long N) {
        if (State().Skip) return;
        unsigned Cp = static_cast<unsigned>(N < 0 ? N + 65536 : N) & 0xFFFF;
        // A high surrogate waits in PendingHigh for its low half; an earlier unmatched one is
        // flushed first.
        if (Cp >= 0xD800 && Cp < 0xDC00) {
            FlushSurrogate();
            PendingHigh = Cp;
            return;
        }
        if (Cp >= 0xDC00 && Cp < 0xE000) {
            if (PendingHigh) {
                const unsigned Full = 0x10000 + ((PendingHigh - 0xD800) << 10) + (Cp - 0xDC00);
                PendingHigh = 0;
                AppendUtf8(Out, Full);
            } else {
                // A low surrogate with no high one before it becomes U+FFFD.
                AppendUtf8(Out, 0xFFFD);
            }
            return;
        }
        FlushSurrogate();
        AppendUtf8(Out, Cp);
    }

    void FlushSurrogate() {
        if (PendingHigh) {
            PendingHigh = 0;
            AppendUtf8(Out, 0xFFFD);
        }
    }

    // Returns -1 for a non-hex character, which makes the \' escape below emit nothing.
    static int HexValue(char C) {
        if (C >= '0' && C <= '9') return C - '0';
        if (C >= 'a' && C <= 'f') return C - 'a' + 10;
        if (C >= 'A' && C <= 'F') return C - 'A' + 10;
        return -1;
    }

    void ReadControl() {
        ++I; // the backslash
        if (I >= S.size()) return;
        const char C = S[I];
        // Captured before clearing, since only the first control word right after '{' may open a
        // skipped destination.
        const bool WasGroupStart = GroupStart;
        GroupStart = false;
        if (std::isalpha(static_cast<unsigned char>(C))) {
            std::string Word;
            while (I < S.size() && std::isalpha(static_cast<unsigned char>(S[I])))
                Word += S[I++];
            bool HasParam = false;
            long Param = 0;
            size_t Start = I;
            if (I < S.size() && S[I] == '-') ++I;
            while (I < S.size() && std::isdigit(static_cast<unsigned char>(S[I])))
                ++I;
            if (I > Start && std::isdigit(static_cast<unsigned char>(S[I - 1]))) {
                HasParam = true;
                Param = std::strtol(S.substr(Start, I - Start).c_str(), nullptr, 10);
            } else {
                I = Start;
            }
            if (I < S.size() && S[I] == ' ') ++I; // the delimiter belongs to the word
            Word_(Word, HasParam, Param, WasGroupStart);
            return;
        }
        ++I;
        switch (C) {
        case '\'': {
            // Needs two hex digits; otherwise the escape is dropped and the characters after it
            // are read as ordinary text.
            if (I + 1 < S.size() && HexValue(S[I]) >= 0 && HexValue(S[I + 1]) >= 0) {
                const unsigned char B =
                    static_cast<unsigned char>(HexValue(S[I]) * 16 + HexValue(S[I + 1]));
                I += 2;
                Emit(Cp1252ToUnicode(B));
            }
            break;
        }
        case '*':
            // Hides the rest of the current group, up to its closing brace.
            State().Skip = true;
            break;
        case '\\':
        case '{':
        case '}':
            // Escaped braces and backslashes are literal text.
            Emit(static_cast<unsigned char>(C));
            break;
        case '~':
            Emit(0x00A0);
            break;
        case '_':
            Emit('-');
            break;
        case '\r':
        case '\n':
            Emit('\n'); // a backslash before a source line break is a paragraph mark
            break;
        default:
            break; // optional hyphen and unknown symbols show nothing
        }
    }

    void Word_(const std::string& Word, bool HasParam, long Param, bool AtGroupStart) {
        // E.g. "{\fonttbl ...}" sets Skip for that group only.
        if (AtGroupStart && SkippedDestinations().count(Word)) {
            State().Skip = true;
            return;
        }
        if (Word == "bin") {
            // Binary data follows the word unescaped; it is never text.
            const size_t N = HasParam && Param > 0 ? static_cast<size_t>(Param) : 0;
            I = std::min(S.size(), I + N);
            return;
        }
        if (Word == "uc") {
            if (HasParam && Param >= 0) State().Uc = static_cast<int>(Param);
            return;
        }
        if (Word == "u") {
            if (HasParam) {
                EmitUnicode(Param);
                FallbackLeft = State().Uc;
            }
            return;
        }
        if (Word == "par" || Word == "line" || Word == "sect" || Word == "page" || Word == "row")
            Emit('\n');
        else if (Word == "tab" || Word == "cell")
            Emit('\t');
        else if (Word == "emdash")
            Emit(0x2014);
        else if (Word == "endash")
            Emit(0x2013);
        else if (Word == "bullet")
            Emit(0x2022);
        else if (Word == "lquote")
            Emit(0x2018);
        else if (Word == "rquote")
            Emit(0x2019);
        else if (Word == "ldblquote")
            Emit(0x201C);
        else if (Word == "rdblquote")
            Emit(0x201D);
        else if (Word == "emspace" || Word == "enspace" || Word == "qmspace")
            Emit(' ');
        // every other word formats and shows nothing
    }

    // Refers into the caller's string; see the constructor.
    const std::string& S;
    size_t I = 0;
    std::vector<TGroupState> Stack;
    std::string Out;
    // True only between a '{' and the next token.
    bool GroupStart = false;
    int FallbackLeft = 0;
    // High surrogate waiting for its low half; 0 when there is none.
    unsigned PendingHigh = 0;
};

} // namespace

std::string RtfToText(const std::string& Rtf) {
    // Only input that begins exactly with "{\rtf" is parsed; a leading space sends it down the
    // plain path.
    if (Rtf.compare(0, 5, "{\\rtf") != 0) {
        std::string Out;
        Out.reserve(Rtf.size());
        for (size_t I = 0; I < Rtf.size(); ++I) {
            // CR LF and a lone CR each become one "\n", e.g. "a\r\n\rb" gives "a\n\nb".
            if (Rtf[I] == '\r') {
                Out += '\n';
                if (I + 1 < Rtf.size() && Rtf[I + 1] == '\n') ++I;
            } else {
                Out += Rtf[I];
            }
        }
        return Out;
    }
    return TRtfReader(Rtf).Run();
}

std::vector<std::string> RtfToLines(const std::string& Rtf) {
    const std::string Text = RtfToText(Rtf);
    std::vector<std::string> Lines;
    size_t Start = 0;
    // Empty lines in the middle are kept, and empty text gives no lines, e.g. "a\n\nb\n" gives
    // {"a", "", "b"}.
    while (Start < Text.size()) {
        const size_t End = Text.find('\n', Start);
        if (End == std::string::npos) {
            Lines.push_back(Text.substr(Start));
            break;
        }
        Lines.push_back(Text.substr(Start, End - Start));
        Start = End + 1;
    }
    return Lines;
}
