// The RTF reader of the update notes: any bytes give text, rich text comes out as valid
// UTF-8, and the lines are the text cut at its line breaks.
#include <string>

#include "fuzz/FuzzSupport.h"
#include "updater/uRtfText.h"

namespace {

bool ValidUtf8(const std::string& S) {
    size_t I = 0;
    while (I < S.size()) {
        const unsigned char C = static_cast<unsigned char>(S[I]);
        size_t N = 0;
        unsigned Code = 0;
        if (C < 0x80) {
            ++I;
            continue;
        } else if (C >= 0xC2 && C <= 0xDF) {
            N = 1;
            Code = C & 0x1F;
        } else if (C >= 0xE0 && C <= 0xEF) {
            N = 2;
            Code = C & 0x0F;
        } else if (C >= 0xF0 && C <= 0xF4) {
            N = 3;
            Code = C & 0x07;
        } else {
            return false;
        }
        if (I + N >= S.size()) return false;
        for (size_t K = 1; K <= N; ++K) {
            const unsigned char D = static_cast<unsigned char>(S[I + K]);
            if ((D & 0xC0) != 0x80) return false;
            Code = (Code << 6) | (D & 0x3F);
        }
        if ((N == 2 && Code < 0x800) || (N == 3 && Code < 0x10000) || Code > 0x10FFFF ||
            (Code >= 0xD800 && Code <= 0xDFFF))
            return false;
        I += N + 1;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string In(reinterpret_cast<const char*>(Data), Size);
    const std::string Text = RtfToText(In);
    if (In.compare(0, 5, "{\\rtf") == 0)
        FUZZ_CHECK(ValidUtf8(Text));
    else
        FUZZ_CHECK(Text.find('\r') == std::string::npos);
    const std::vector<std::string> Lines = RtfToLines(In);
    std::string Joined;
    for (const std::string& L : Lines) {
        FUZZ_CHECK(L.find('\n') == std::string::npos);
        Joined += L + "\n";
    }
    // Only a final line break may be missing from the joined lines.
    FUZZ_CHECK(Joined == Text || Joined == Text + "\n");
    return 0;
}
