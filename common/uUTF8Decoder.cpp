/*
 * DecodeSubject accepts only a whole string of the form =?utf-8?X?text?=, cuts it into its parts
 * with SplitFirst, and sends the text to DecodeBase64 or DecodeQuoted by the first letter of the
 * encoding. Either result then passes through ValidUTF8, so bytes that decode to broken UTF-8 can
 * still be displayed. HexValue and Base64Value map one character to its digit value, or to -1 when
 * it has none. AppendUtf8 goes the other way and writes one code point as 1 to 4 bytes.
 */
#include "common/uUTF8Decoder.h"

#include "common/uErrors.h"
#include "common/uVxUtil.h"

namespace {

int HexValue(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

int Base64Value(char C) {
    if (C >= 'A' && C <= 'Z') return C - 'A';
    if (C >= 'a' && C <= 'z') return C - 'a' + 26;
    if (C >= '0' && C <= '9') return C - '0' + 52;
    if (C == '+') return 62;
    if (C == '/') return 63;
    return -1;
}

} // namespace

std::string TUTF8Decoder::DecodeBase64(const std::string& S) {
    std::string Out;
    unsigned Bits = 0;
    int Count = 0;
    for (char C : S) {
        if (C == '=') break; // fill: the data has ended
        const int V = Base64Value(C);
        if (V < 0) throw EConvertError("invalid character in base64 data");
        // Bits may overflow, but that drops only bits already emitted, since each byte needs just
        // the low Count + 8 bits. For "SGk=" the values 18, 6 and 36 give 'H' once 12 bits are
        // held and 'i' at 18 bits, and the 2 leftover bits are dropped.
        Bits = (Bits << 6) | static_cast<unsigned>(V);
        Count += 6;
        if (Count >= 8) {
            Count -= 8;
            Out += static_cast<char>((Bits >> Count) & 0xFF);
        }
    }
    return Out;
}

std::string TUTF8Decoder::ValidUTF8(const std::string& S) {
    static const std::string Replacement = "\xEF\xBF\xBD";
    std::string Out;
    Out.reserve(S.size());
    size_t I = 0;
    while (I < S.size()) {
        const unsigned char C = static_cast<unsigned char>(S[I]);
        int Len = 0;
        unsigned Min = 0;
        if (C < 0x80)
            Len = 1;
        else if (C >= 0xC2 && C <= 0xDF)
            Len = 2, Min = 0x80;
        else if (C >= 0xE0 && C <= 0xEF)
            Len = 3, Min = 0x800;
        else if (C >= 0xF0 && C <= 0xF4)
            Len = 4, Min = 0x10000;
        bool Ok = Len > 0 && I + Len <= S.size();
        // The lead byte's payload is masked with 0x7F >> Len, which keeps 5, 4 or 3 bits for
        // lengths 2, 3 and 4.
        unsigned Code = Len > 1 ? (C & (0x7F >> Len)) : C;
        for (int K = 1; Ok && K < Len; ++K) {
            const unsigned char D = static_cast<unsigned char>(S[I + K]);
            if ((D & 0xC0) != 0x80) Ok = false;
            Code = (Code << 6) | (D & 0x3F);
        }
        // Overlong forms, values past U+10FFFF and surrogates are rejected; for example, E0 80 80
        // gives Code 0, which is below Min 0x800.
        if (Ok && Len > 1 && (Code < Min || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)))
            Ok = false;
        if (Ok) {
            Out.append(S, I, static_cast<size_t>(Len));
            I += static_cast<size_t>(Len);
        } else {
            // Only the lead byte is replaced and the scan resumes at the next byte, so E2 28 A1
            // becomes U+FFFD, "(", U+FFFD.
            Out += Replacement;
            ++I;
        }
    }
    return Out;
}

std::string TUTF8Decoder::DecodeQuoted(const std::string& Text) const {
    std::string T = Text;
    try {
        for (char& C : T) {
            // A blank or vertical tab ends decoding at once, and the text comes back without any
            // =XX decoding.
            if (C == ' ' || C == '\x0B') return T; // a blank ends the encoded word's text
            if (C == '_') C = ' ';
        }
        std::string R;
        R.reserve(T.size());
        size_t I = 0;
        while (I < T.size()) {
            // An "=" that is not followed by two hex digits is kept as it stands.
            if (T[I] == '=' && I + 2 < T.size()) {
                const int Hi = HexValue(T[I + 1]), Lo = HexValue(T[I + 2]);
                if (Hi >= 0 && Lo >= 0) {
                    R += static_cast<char>(Hi * 16 + Lo);
                    I += 3;
                    continue;
                }
            }
            R += T[I];
            ++I;
        }
        return R;
    } catch (const std::exception&) {
        return T;
    }
}

std::string TUTF8Decoder::DecodeSubject(const std::string& S) const {
    if (S.size() <= 12 || S.compare(0, 2, "=?") != 0 || S.compare(S.size() - 2, 2, "?=") != 0)
        return S;
    std::string Rest = S, Field, Charset, Encoding, Encoded;
    // For "=?utf-8?B?SGk=?=" the four splits give Field "=", Charset "utf-8", Encoding "B" and
    // Encoded "SGk=".
    SplitFirst(Rest, '?', Field);
    SplitFirst(Rest, '?', Charset);
    SplitFirst(Rest, '?', Encoding);
    SplitFirst(Rest, '?', Encoded);
    // The charset is compared exactly, so a subject marked "UTF-8" is returned undecoded.
    if (Charset != "utf-8" || Encoding.empty() || Encoded.empty()) return S;
    switch (Encoding[0]) {
    case 'B':
    case 'b':
        return ValidUTF8(DecodeBase64(Encoded));
    case 'Q':
    case 'q':
        return ValidUTF8(DecodeQuoted(Encoded));
    default:
        return S;
    }
}

void AppendUtf8(std::string& Out, uint32_t Cp) {
    if (Cp < 0x80) {
        Out += static_cast<char>(Cp);
    } else if (Cp < 0x800) {
        Out += static_cast<char>(0xC0 | (Cp >> 6));
        Out += static_cast<char>(0x80 | (Cp & 0x3F));
    } else if (Cp < 0x10000) {
        Out += static_cast<char>(0xE0 | (Cp >> 12));
        Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (Cp & 0x3F));
    } else {
        Out += static_cast<char>(0xF0 | (Cp >> 18));
        Out += static_cast<char>(0x80 | ((Cp >> 12) & 0x3F));
        Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (Cp & 0x3F));
    }
}
