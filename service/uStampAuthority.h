// Authorization codes and stamps of the stand-in service. Both are tokens that carry an
// HMAC over their own contents, so the service checks them later without keeping a record.
// The key is a secret made on first start and kept in the data folder, mode 0600.
#pragma once

#include <QByteArray>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <memory>
#include <string>

class TStampAuthority {
public:
    static constexpr const char* SecretFileName = "CorvessaService.secret";

    // Loads the secret of the folder, creating it when there is none; raises Exception
    // when it can be neither read nor created.
    explicit TStampAuthority(const std::string& Folder);

    // A fresh authorization code: letters and digits only (no comma, colon or blank).
    std::string NewAuthorizationCode() const;
    bool CheckAuthorizationCode(const std::string& Code) const;

    // A stamp token (no colon, no blank); Commercial marks it as of the second kind.
    std::string NewStampToken(bool Commercial) const;
    enum TStampKind { skInvalid, skPlain, skCommercial };
    TStampKind CheckStampToken(const std::string& Token) const;

    const std::string& SecretFile() const { return FSecretFile; }

private:
    std::string Mac(const std::string& Purpose, const std::string& Contents) const;
    std::string Nonce() const;
    std::string FSecretFile;
    std::string FSecret;
    // Kept keyed between requests. HMAC over BLAKE2b-256: as strong as over SHA-256 and
    // several times faster in Qt's implementation, which matters at one HMAC per request.
    std::unique_ptr<QMessageAuthenticationCode> FMac;
    // Nonces only need to be unique (the HMAC makes them unforgeable), so a generator seeded
    // once from the system source serves them without a system call per request.
    mutable QRandomGenerator64 FNonces;
};
