/*
 * Makes and checks salted PBKDF2-HMAC-SHA256 hashes of a local password, kept as four
 * '$'-separated text parts. HashLocalPassword draws a random salt, derives the hash through
 * Derive, and joins the scheme name, count, salt and hash. CheckLocalPassword splits such a text
 * and refuses any part out of form. It then derives again with the stored salt and count and
 * compares the result in constant time. Both share one pair of iteration bounds, so any count the
 * hashing side accepts, the checking side accepts too.
 */
#include "platform/uPasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QByteArray>
#include <QList>

#include "common/uErrors.h"

namespace {

// Derive always yields 32 bytes (the SHA-256 output size), and CheckLocalPassword demands exactly
// that many decoded bytes.
constexpr int SaltSize = 16;
constexpr int HashSize = 32;
// Bounds on a stored count: a tampered file must neither make every login free nor hang it.
constexpr int MinIterations = 1000;
constexpr int MaxIterations = 10000000;

std::string Derive(const std::string& Password, const std::string& Salt, int Iterations) {
    std::string Out(HashSize, '\0');
    // Throws instead of returning the zero-filled buffer when OpenSSL reports a failure.
    if (PKCS5_PBKDF2_HMAC(Password.data(), static_cast<int>(Password.size()),
                          reinterpret_cast<const unsigned char*>(Salt.data()),
                          static_cast<int>(Salt.size()), Iterations, EVP_sha256(), HashSize,
                          reinterpret_cast<unsigned char*>(Out.data())) != 1)
        throw Exception("Cannot hash the password");
    return Out;
}

std::string B64(const std::string& S) {
    return QByteArray::fromStdString(S).toBase64().toStdString();
}

} // namespace

std::string HashLocalPassword(const std::string& Password, int Iterations) {
    if (Iterations < MinIterations || Iterations > MaxIterations)
        throw Exception("Iteration count out of range");
    std::string Salt(SaltSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(Salt.data()), SaltSize) != 1)
        throw Exception("No random numbers for the password salt");
    return "PBKDF2-SHA256$" + std::to_string(Iterations) + "$" + B64(Salt) + "$" +
           B64(Derive(Password, Salt, Iterations));
}

bool CheckLocalPassword(const std::string& Password, const std::string& Stored) {
    const QList<QByteArray> Parts = QByteArray::fromStdString(Stored).split('$');
    // A text with anything other than four parts, or another scheme name, fails here before any
    // slow work.
    if (Parts.size() != 4 || Parts[0] != "PBKDF2-SHA256") return false;
    bool Ok = false;
    const int Iterations = Parts[1].toInt(&Ok);
    if (!Ok || Iterations < MinIterations || Iterations > MaxIterations) return false;
    const std::string Salt = QByteArray::fromBase64(Parts[2]).toStdString();
    const std::string Want = QByteArray::fromBase64(Parts[3]).toStdString();
    // A salt under 8 bytes, or a hash not of HashSize bytes, is refused before the costly
    // derivation.
    if (Salt.size() < 8 || Want.size() != HashSize) return false;
    const std::string Got = Derive(Password, Salt, Iterations);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a guess matched.
    return CRYPTO_memcmp(Got.data(), Want.data(), HashSize) == 0;
}
