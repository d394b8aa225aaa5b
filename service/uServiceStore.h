// Everything of the service that is not a stateless check lives in one store: pending
// validations, used links, return postage already spent, the counters of the limits and
// the generation of the stamp secret. Two kinds: files in the data folder (the default;
// processes on one host share them) and Redis (processes on many hosts share it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/uErrors.h"

struct rServiceConfig;

// The store cannot be reached or answered nonsense; the request that needed it fails.
class EStoreUnavailable : public Exception {
public:
    using Exception::Exception;
    const char* ClassName() const override { return "EStoreUnavailable"; }
};

// One addition to a counter (see Add).
struct rAddition {
    std::string Key;
    std::int64_t By = 0;
    std::int64_t Ttl = 0;
};

class TServiceStore {
public:
    virtual ~TServiceStore() = default;
    // Lifetimes are in seconds; 0 means the entry never expires.
    virtual std::optional<std::string> Get(const std::string& Key) = 0;
    virtual void Put(const std::string& Key, const std::string& Value, std::int64_t Ttl) = 0;
    // Stores only when Key is absent (or expired); true when this call stored it. Exactly
    // one of several processes racing for a key gets true.
    virtual bool PutNew(const std::string& Key, const std::string& Value, std::int64_t Ttl) = 0;
    virtual void Erase(const std::string& Key) = 0;
    // Adds By to a counter that starts at 0 (its lifetime starts with it); returns the sum.
    virtual std::int64_t Add(const std::string& Key, std::int64_t By, std::int64_t Ttl) = 0;
    // Several additions at once (one exchange with Redis); the sums in the same order.
    virtual std::vector<std::int64_t> AddAll(const std::vector<rAddition>& Adds) {
        std::vector<std::int64_t> Sums;
        for (const rAddition& A : Adds)
            Sums.push_back(Add(A.Key, A.By, A.Ttl));
        return Sums;
    }
    // Raises EStoreUnavailable unless the store answers.
    virtual void Check() = 0;
    // Drops expired entries that nobody asked for again (the files; Redis does it itself).
    virtual void Sweep() {}
    virtual std::string Describe() const = 0;
};

// Entries as small files below Folder ("Store"), named by a hash of their key, each
// changed under a lock of its own. Clock (seconds since 1970) is for tests that move time.
std::unique_ptr<TServiceStore> MakeEmbeddedStore(const std::string& Folder,
                                                 std::function<std::int64_t()> Clock = {});
// Redis at Host:Port (RESP over TCP); Password empty for none. Reconnects by itself;
// each state change of the connection is written to standard error once.
std::unique_ptr<TServiceStore> MakeRedisStore(const std::string& Host, int Port,
                                              const std::string& Password,
                                              const std::string& Prefix);
// The store the settings choose.
std::unique_ptr<TServiceStore> MakeServiceStore(const rServiceConfig& Config);
