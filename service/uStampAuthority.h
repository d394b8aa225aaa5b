// Authorization codes and stamps of the stand-in service. Both are tokens that carry an
// HMAC over their own contents, so the service checks them later without keeping a record.
// The key is a secret made on first start and kept in the data folder, mode 0600.
#pragma once

#include <QRandomGenerator>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

class TStampAuthority {
public:
    static constexpr const char* SecretFileName = "CorvessaService.secret";

    // Loads the secret of the folder, creating it when there is none; raises Exception
    // when it can be neither read nor created.
    explicit TStampAuthority(const std::string& Folder);

    // A fresh authorization code: letters and digits only (no comma, colon or blank).
    std::string NewAuthorizationCode() const;
    bool CheckAuthorizationCode(std::string_view Code) const;

    // A stamp token (no colon, no blank); Commercial marks it as of the second kind.
    std::string NewStampToken(bool Commercial) const;
    enum TStampKind { skInvalid, skPlain, skCommercial };
    TStampKind CheckStampToken(std::string_view Token) const;

    const std::string& SecretFile() const { return FSecretFile; }

    // The hex text of the HMAC (BLAKE2b-256, first 128 bits) over Purpose "|" Contents;
    // public so that its agreement with a general HMAC can be checked.
    std::string Mac(std::string_view Purpose, std::string_view Contents) const;

private:
    using THashState = std::array<std::uint64_t, 8>;
    static constexpr size_t MacChars = 32;
    void MacInto(std::string_view Purpose, std::string_view Contents, char* Out) const;
    // Writes a fresh nonce of 16 hex digits.
    void Nonce(char* Out) const;
    std::string FSecretFile;
    std::string FSecret;
    // HMAC over BLAKE2b-256 with the keyed first block of the inner and of the outer hash
    // done once at start: each HMAC then costs two compressions instead of four.
    THashState FInner{}, FOuter{};
    // Codes already proved genuine, by nonce: a client stamps many messages with one code,
    // and its HMAC need not be worked out again for each. Bounded; emptied when full.
    mutable std::unordered_map<std::uint64_t, std::array<char, MacChars>> FKnownCodes;
    // Nonces only need to be unique (the HMAC makes them unforgeable), so a generator seeded
    // once from the system source serves them without a system call per request.
    mutable QRandomGenerator64 FNonces;
};
