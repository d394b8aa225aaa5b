// Authorization codes and stamps of the service. Both are tokens that carry an HMAC over
// their own contents, so any instance that knows the secret checks them without a record.
// The master secret is made on first start and kept in the data folder, mode 0600; the
// keys in use are derived from it by generation (the store keeps the generation), and the
// key of the previous generation stays valid beside the current one, so a rotation never
// spoils the stamps already out.
#pragma once

#include <QRandomGenerator>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class TStampAuthority {
public:
    static constexpr const char* SecretFileName = "CorvessaService.secret";
    // Authorization codes are good for a day (plus the grace for clocks).
    static constexpr std::int64_t CodeSeconds = 24 * 3600;

    // Loads the secret of the folder, creating it when there is none; raises Exception
    // when it can be neither read nor created. With Create false a missing secret raises.
    explicit TStampAuthority(const std::string& Folder, bool Create = true);

    // How long stamps are good after issue, and the grace either side for clocks.
    void SetValidity(std::int64_t PeriodSeconds, std::int64_t GraceSeconds);
    // The key generation in use (0 is the master secret itself); the one before stays valid.
    void SetGeneration(std::int64_t Generation);
    std::int64_t Generation() const { return FGeneration; }
    // The time the tokens are made and checked at; tests move it.
    void SetClock(std::function<std::int64_t()> Clock) { FClock = std::move(Clock); }

    // A fresh authorization code: letters and digits only (no comma, colon or blank).
    std::string NewAuthorizationCode() const;
    bool CheckAuthorizationCode(std::string_view Code) const;

    enum TStampKind { skInvalid, skPlain, skCommercial, skReturnPostage };
    // A stamp token (no colon, no blank) good for the given recipients (canonical
    // addresses) only: plain, commercial, or return postage for one recipient.
    std::string NewStampToken(TStampKind Kind, const std::vector<std::string>& Recipients) const;
    // The kind of a genuine token within its period for the account (canonical address);
    // skInvalid otherwise. Nonce receives the token's nonce (return postage is spent by it).
    TStampKind CheckStampToken(std::string_view Token, std::string_view Account,
                               std::string* Nonce = nullptr) const;

    const std::string& SecretFile() const { return FSecretFile; }

    // The hex text of the HMAC (BLAKE2b-256, first 128 bits) over Purpose "|" Contents with
    // the current key; public so that its agreement with a general HMAC can be checked.
    std::string Mac(std::string_view Purpose, std::string_view Contents) const;

private:
    using THashState = std::array<std::uint64_t, 8>;
    struct rKey {
        THashState Inner{}, Outer{};
    };
    static constexpr size_t MacChars = 32;
    static rKey KeyFrom(const std::string& RawKey);
    rKey DeriveKey(std::int64_t Generation) const;
    void MacInto(const rKey& Key, std::string_view Purpose, std::string_view Contents,
                 char* Out) const;
    // The key (current or previous) whose HMAC over Body is Given; nullptr for none.
    const rKey* KeyOf(std::string_view Purpose, std::string_view Body,
                      std::string_view Given) const;
    std::string Filter(const rKey& Key, std::string_view Nonce,
                       const std::vector<std::string>& Recipients) const;
    bool InFilter(const rKey& Key, std::string_view Nonce, std::string_view Filter,
                  std::string_view Account) const;
    bool InPeriod(std::int64_t Issued, std::int64_t Period) const;
    // Writes a fresh nonce of 16 hex digits.
    void Nonce(char* Out) const;
    std::string FSecretFile;
    std::string FSecret;
    rKey FMaster;
    std::int64_t FGeneration = 0;
    rKey FCurrent, FPrevious;
    bool FHavePrevious = false;
    std::int64_t FPeriod = 30 * 86400, FGrace = 2 * 86400;
    std::function<std::int64_t()> FClock;
    // Codes already proved genuine, by nonce, with the generation that proved them: a
    // client stamps many messages with one code, and its HMAC need not be worked out again
    // for each. Bounded; emptied when full.
    mutable std::unordered_map<std::uint64_t, std::array<char, MacChars>> FKnownCodes;
    // Nonces only need to be unique (the HMAC makes them unforgeable), so a generator seeded
    // once from the system source serves them without a system call per request.
    mutable QRandomGenerator64 FNonces;
};
