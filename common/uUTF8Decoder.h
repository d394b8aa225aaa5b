// Decodes a subject that arrives as one UTF-8 MIME encoded word ("=?utf-8?B?...?=" or
// "=?utf-8?Q?...?=") into UTF-8 text for display; any other subject is returned unchanged.
#pragma once

#include <cstdint>
#include <string>

class TUTF8Decoder {
public:
    // EConvertError on broken base64; callers then show the subject undecoded.
    std::string DecodeSubject(const std::string& S) const;
    std::string DecodeQuoted(const std::string& T) const;

    // Base64 with "=" as fill character; EConvertError on a character outside the alphabet.
    static std::string DecodeBase64(const std::string& S);
    // Text fit for display: every byte sequence that is not UTF-8 becomes U+FFFD.
    static std::string ValidUTF8(const std::string& S);
};

// Cp written as its UTF-8 bytes at the end of Out.
void AppendUtf8(std::string& Out, uint32_t Cp);
