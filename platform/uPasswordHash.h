// The local password a mail program gives the client for an account whose provider takes
// only OAuth2 tokens. Only a salted, deliberately slow hash of it is kept, so a copy of the
// account file does not give the password away.
#pragma once

#include <string>

// "PBKDF2-SHA256$<iterations>$<salt, base64>$<hash, base64>" with a fresh random salt.
std::string HashLocalPassword(const std::string& Password, int Iterations = 100000);
// True when Password gives Stored; false for a wrong password and for anything that is not a
// hash of this form (an empty key never lets anybody in).
bool CheckLocalPassword(const std::string& Password, const std::string& Stored);
