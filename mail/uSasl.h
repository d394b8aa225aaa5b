// The e-mail program's SASL answers as the sessions read them (RFC 4422 framing of AUTH
// PLAIN and AUTH LOGIN on POP3 and SMTP).
#pragma once

#include <string>

// The text of an AUTH answer: base64, where "=" stands for an empty answer. Empty when it
// cannot be read.
std::string DecodeSaslAnswer(const std::string& Answer);

// A decoded PLAIN answer, "authorization identity NUL user NUL password"; false when it has
// not both separators.
bool SplitSaslPlain(const std::string& Decoded, std::string& User, std::string& Password);
