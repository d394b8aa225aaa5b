/*
 * Reads a client's base64 SASL answers and splits a decoded PLAIN answer into user and password.
 * Any decoding exception becomes an empty string, so an unreadable answer looks the same as an
 * empty one.
 */
#include "mail/uSasl.h"

#include <exception>

#include "common/uUTF8Decoder.h"

std::string DecodeSaslAnswer(const std::string& Answer) {
    if (Answer == "=") return std::string();
    try {
        return TUTF8Decoder::DecodeBase64(Answer);
    } catch (const std::exception&) {
        return std::string();
    }
}

bool SplitSaslPlain(const std::string& Decoded, std::string& User, std::string& Password) {
    const size_t First = Decoded.find('\0');
    const size_t Second = First == std::string::npos ? First : Decoded.find('\0', First + 1);
    if (Second == std::string::npos) return false;
    // The authorization identity before the first NUL is dropped; the password may itself contain
    // no further NUL check.
    User = Decoded.substr(First + 1, Second - First - 1);
    Password = Decoded.substr(Second + 1);
    return true;
}
