/*
 * Implements the two stores behind TServiceStore and the factories that choose between them. The
 * file store keeps each key in its own file, named by a truncated SHA-256 of the key, and
 * serializes changes with flock. It keeps counter files open between additions. The Redis store
 * speaks RESP over one nonblocking socket, which it reopens on its own, and sends batches as
 * pipelines whose replies it reads back in order. Both stores take lifetimes in seconds and report
 * every failure as EStoreUnavailable.
 */
#include "service/uServiceStore.h"

#include <QCryptographicHash>
#include <QDateTime>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "service/uServiceConfig.h"

namespace {

// The default clock gives wall-clock seconds, the same scale as the expiries written into entries.
std::int64_t Now() {
    return QDateTime::currentSecsSinceEpoch();
}

// ---------------------------------------------------------------------------------------
// Files. Each entry is one file "<expiry>\n<length>\n<value>" (expiry 0: none). Its name is a hash
// of the key, so no text from a request ever becomes part of a path. Readers take a shared
// lock, writers an exclusive one, so several processes on one folder see one state, and a
// process killed at any moment leaves every entry as it was before or after its change.

class TEmbeddedStore : public TServiceStore {
public:
    // A null Clock falls back to Now. Errors from creating the folder and from chmod are ignored
    // here, because the stat test below decides whether the folder is usable: a missing path or a
    // non-directory raises EStoreUnavailable.
    TEmbeddedStore(const std::string& Folder, std::function<std::int64_t()> Clock)
        : FFolder(Folder), FClock(Clock ? std::move(Clock) : std::function<std::int64_t()>(Now)) {
        std::error_code Ec;
        std::filesystem::create_directories(FFolder, Ec);
        chmod(FFolder.c_str(), 0700); // entries hold addresses of the service's users
        struct stat St {};
        if (stat(FFolder.c_str(), &St) != 0 || !S_ISDIR(St.st_mode))
            throw EStoreUnavailable("Cannot use the store folder " + FFolder);
    }

    std::optional<std::string> Get(const std::string& Key) override {
        // Opening read-only means a lookup never creates a file, so a missing file is simply an
        // absent key; any other open error raises.
        const int H = open(PathOf(Key).c_str(), O_RDONLY | O_CLOEXEC);
        if (H < 0) {
            if (errno == ENOENT) return std::nullopt;
            Fail("read", Key);
        }
        // The shared lock waits out a writer holding the exclusive one, so the read sees a whole
        // entry. An unparsable or expired entry counts as absent but stays on disk until Sweep or
        // a writer replaces it.
        flock(H, LOCK_SH);
        std::int64_t Expiry = 0;
        std::string Value;
        const bool Present = ReadEntry(H, Expiry, Value) && Live(Expiry);
        close(H);
        if (!Present) return std::nullopt;
        return Value;
    }

    // Overwrites whatever the entry held, under the exclusive lock. With the clock at 1000, a Ttl
    // of 60 stores expiry 1060; a Ttl of 0 stores 0, which Live treats as never expiring. Closing
    // on both paths also drops the lock.
    void Put(const std::string& Key, const std::string& Value, std::int64_t Ttl) override {
        const int H = OpenLocked(Key);
        try {
            WriteEntry(H, Key, Ttl ? FClock() + Ttl : 0, Value);
        } catch (const EStoreUnavailable&) {
            close(H);
            throw;
        }
        close(H);
    }

    // The read and the write happen under one exclusive lock, so the second of two racing
    // processes sees the first one's live entry and returns false. An expired or unreadable entry
    // is overwritten as if absent.
    bool PutNew(const std::string& Key, const std::string& Value, std::int64_t Ttl) override {
        const int H = OpenLocked(Key);
        std::int64_t Expiry = 0;
        std::string Old;
        if (ReadEntry(H, Expiry, Old) && Live(Expiry)) {
            close(H);
            return false;
        }
        try {
            WriteEntry(H, Key, Ttl ? FClock() + Ttl : 0, Value);
        } catch (const EStoreUnavailable&) {
            close(H);
            throw;
        }
        close(H);
        return true;
    }

    // Removes the file without taking its lock; a key already gone is not an error. A process
    // holding the file open keeps its descriptor, which OpenCounter detects through the link
    // count.
    void Erase(const std::string& Key) override {
        if (unlink(PathOf(Key).c_str()) != 0 && errno != ENOENT) Fail("erase", Key);
    }

    // The counter file stays open after the call; only its lock is released. A live entry keeps
    // its expiry, so the lifetime runs from the first addition. At clock 1000 with Ttl 60 the
    // first call writes expiry 1060, and a later call adding 3 to 5 writes 8 with the same 1060.
    // An expired or unreadable entry restarts from 0 with a fresh expiry.
    std::int64_t Add(const std::string& Key, std::int64_t By, std::int64_t Ttl) override {
        const int H = OpenCounter(Key);
        std::int64_t Expiry = 0, Count = 0;
        std::string Old;
        size_t OldSize = 0;
        if (ReadEntry(H, Expiry, Old, &OldSize) && Live(Expiry))
            Count = std::strtoll(Old.c_str(), nullptr, 10);
        else
            Expiry = Ttl ? FClock() + Ttl : 0;
        Count += By;
        try {
            // Passing the old size lets WriteEntry cut the file only when the new text is shorter.
            // On failure the descriptor is closed and dropped from FOpen, so the next addition
            // opens the file anew.
            WriteEntry(H, Key, Expiry, std::to_string(Count), OldSize);
        } catch (const EStoreUnavailable&) {
            close(H);
            FOpen.erase(Key);
            throw;
        }
        flock(H, LOCK_UN);
        return Count;
    }

    // Tests read, write and search permission on the folder for this process through access,
    // without touching any entry.
    void Check() override {
        if (access(FFolder.c_str(), R_OK | W_OK | X_OK) != 0)
            throw EStoreUnavailable("The store folder " + FFolder + " is not writable");
    }

    // Walks every name in the folder except those starting with a dot, and removes entries whose
    // expiry has passed. Files that cannot be opened are skipped. Files that do not parse as
    // entries are left in place, since ReadEntry returns false for them. An unreadable folder
    // makes the sweep do nothing.
    void Sweep() override {
        DIR* D = opendir(FFolder.c_str());
        if (!D) return;
        while (const dirent* E = readdir(D)) {
            if (E->d_name[0] == '.') continue;
            const std::string Path = FFolder + "/" + E->d_name;
            const int H = open(Path.c_str(), O_RDWR | O_CLOEXEC);
            if (H < 0) continue;
            // Under the lock, so an entry renewed meanwhile is not removed.
            flock(H, LOCK_EX);
            std::int64_t Expiry = 0;
            std::string Value;
            if (ReadEntry(H, Expiry, Value) && !Live(Expiry)) unlink(Path.c_str());
            close(H);
        }
        closedir(D);
    }

    std::string Describe() const override { return "files in " + FFolder; }
    // Closes the descriptors kept for counters; every other method closes its descriptor before
    // returning.
    ~TEmbeddedStore() override { CloseAll(); }

private:
    // An entry is live while its expiry lies strictly after the clock, so expiry 1060 is already
    // dead at 1060.
    bool Live(std::int64_t Expiry) const { return Expiry == 0 || Expiry > FClock(); }

    // The first 40 hex characters of the digest, 160 bits, name the file; two keys share a file
    // only if their digests agree in that prefix.
    std::string PathOf(const std::string& Key) const {
        const QByteArray Hash =
            QCryptographicHash::hash(QByteArray::fromStdString(Key), QCryptographicHash::Sha256);
        return FFolder + "/" + Hash.toHex().left(40).toStdString();
    }

    // Reads errno, so it has to run right after the failing call, before anything else can change
    // it.
    [[noreturn]] void Fail(const char* What, const std::string& Key) const {
        (void)Key; // keys hold addresses: not for the log
        throw EStoreUnavailable(std::string("Cannot ") + What + " an entry in " + FFolder + ": " +
                                std::strerror(errno));
    }

    // Creates the file with owner-only permissions when it is missing and returns it exclusively
    // locked. A new file is empty, which ReadEntry reports as no entry. The caller owns the
    // descriptor and releases the lock by closing it.
    int OpenLocked(const std::string& Key) const {
        const int H = open(PathOf(Key).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (H < 0) Fail("open", Key);
        flock(H, LOCK_EX);
        return H;
    }

    // pread from offset 0 ignores the descriptor's position, so a kept counter descriptor can be
    // read again. An entry needs two newlines and at least Length bytes after them:
    // "1060\n5\nhello!!" yields expiry 1060 and value hello, with the trailing bytes ignored. Size
    // receives the file length even when parsing fails.
    static bool ReadEntry(int H, std::int64_t& Expiry, std::string& Value, size_t* Size = nullptr) {
        char Buffer[4096];
        std::string Text;
        off_t At = 0;
        for (;;) {
            const ssize_t Got = pread(H, Buffer, sizeof Buffer, At);
            if (Got <= 0) break;
            Text.append(Buffer, static_cast<size_t>(Got));
            At += Got;
        }
        if (Size) *Size = Text.size();
        const size_t Eol = Text.find('\n');
        const size_t Eol2 = Eol == std::string::npos ? Eol : Text.find('\n', Eol + 1);
        if (Eol2 == std::string::npos) return false;
        Expiry = std::strtoll(Text.c_str(), nullptr, 10);
        const size_t Length = std::strtoull(Text.c_str() + Eol + 1, nullptr, 10);
        if (Text.size() - Eol2 - 1 < Length) return false;
        Value = Text.substr(Eol2 + 1, Length);
        return true;
    }

    // Raises with H still open: the caller closes it (or keeps it, for a counter).
    void WriteEntry(int H, const std::string& Key, std::int64_t Expiry, const std::string& Value,
                    size_t OldSize = SIZE_MAX) const {
        // The text overwrites the file from offset 0. The file is cut only when the new text is
        // shorter than OldSize, whose default SIZE_MAX makes every shorter write cut. For example,
        // replacing "1060\n2\n10" (9 bytes) with "1060\n1\n9" (8 bytes) cuts one byte.
        const std::string Text =
            std::to_string(Expiry) + "\n" + std::to_string(Value.size()) + "\n" + Value;
        // The length in front means a kill between the write and the cut leaves old bytes
        // behind the value that no reader takes for part of it.
        if (pwrite(H, Text.data(), Text.size(), 0) != static_cast<ssize_t>(Text.size()) ||
            (Text.size() < OldSize && ftruncate(H, static_cast<off_t>(Text.size())) != 0))
            Fail("write", Key);
    }

    // Counters are added to at every authorization and stamp: their files stay open (a
    // bounded number of them), so an addition costs a lock, a read and a write. A file that
    // another process swept away meanwhile is opened anew.
    int OpenCounter(const std::string& Key) {
        // A kept descriptor is locked before it is checked, so the link count is read while Sweep
        // cannot unlink under its own lock. A count of 0 means the file was unlinked and writes to
        // it would be lost, so it is closed and reopened by path.
        if (const auto It = FOpen.find(Key); It != FOpen.end()) {
            flock(It->second, LOCK_EX);
            struct stat St {};
            if (fstat(It->second, &St) == 0 && St.st_nlink > 0) return It->second;
            close(It->second);
            FOpen.erase(It);
        }
        // Once 256 counters are open, all of them are closed at once rather than one being
        // evicted; later additions reopen theirs.
        if (FOpen.size() >= MaxOpen) CloseAll();
        const int H = OpenLocked(Key);
        FOpen.emplace(Key, H);
        return H;
    }
    void CloseAll() {
        for (const auto& [Key, H] : FOpen)
            close(H);
        FOpen.clear();
    }

    static constexpr size_t MaxOpen = 256;
    std::string FFolder;
    std::function<std::int64_t()> FClock;
    std::unordered_map<std::string, int> FOpen; // counter key -> its open file
};

// ---------------------------------------------------------------------------------------
// Redis over RESP on a blocking socket: the service answers one request at a time on its
// thread, and loopback or LAN round trips are far shorter than the clients' time-outs.

class TRedisStore : public TServiceStore {
public:
    // Only stores the settings; the first request opens the connection.
    TRedisStore(std::string Host, int Port, std::string Password, std::string Prefix)
        : FHost(std::move(Host)), FPort(Port), FPassword(std::move(Password)),
          FPrefix(std::move(Prefix)) {}
    ~TRedisStore() override { Disconnect(); }

    std::optional<std::string> Get(const std::string& Key) override {
        rReply R = Command({"GET", FPrefix + Key});
        // A missing key comes back as a nil bulk string, which maps to nullopt.
        if (R.Nil) return std::nullopt;
        return R.Text;
    }

    void Put(const std::string& Key, const std::string& Value, std::int64_t Ttl) override {
        if (Ttl)
            Command({"SET", FPrefix + Key, Value, "EX", std::to_string(Ttl)});
        else
            Command({"SET", FPrefix + Key, Value});
    }

    bool PutNew(const std::string& Key, const std::string& Value, std::int64_t Ttl) override {
        rReply R = Ttl ? Command({"SET", FPrefix + Key, Value, "NX", "EX", std::to_string(Ttl)})
                       : Command({"SET", FPrefix + Key, Value, "NX"});
        // SET with NX answers OK when it stored and nil when the key existed, so a non-nil reply
        // means this call won.
        return !R.Nil;
    }

    void Erase(const std::string& Key) override { Command({"DEL", FPrefix + Key}); }

    // Sends every INCRBY as one pipeline, each followed by an EXPIRE NX when its addition has a
    // lifetime. Each sum is then picked by stepping over the EXPIRE replies: for additions with
    // Ttl 60, 0 and 60 the sums are replies 0, 2 and 3.
    std::vector<std::int64_t> AddAll(const std::vector<rAddition>& Adds) override {
        std::vector<std::vector<std::string>> Batch;
        for (const rAddition& A : Adds) {
            Batch.push_back({"INCRBY", FPrefix + A.Key, std::to_string(A.By)});
            Batch.push_back({"EXPIRE", FPrefix + A.Key, std::to_string(A.Ttl ? A.Ttl : -1), "NX"});
            if (!A.Ttl) Batch.pop_back();
        }
        const std::vector<rReply> R = Pipeline(Batch);
        std::vector<std::int64_t> Sums;
        size_t At = 0;
        for (const rAddition& A : Adds) {
            Sums.push_back(R[At].Number);
            At += A.Ttl ? 2 : 1;
        }
        return Sums;
    }

    std::int64_t Add(const std::string& Key, std::int64_t By, std::int64_t Ttl) override {
        // Both in one round trip; EXPIRE ... NX gives the counter its lifetime once only.
        std::vector<std::vector<std::string>> Batch = {
            {"INCRBY", FPrefix + Key, std::to_string(By)}};
        if (Ttl) Batch.push_back({"EXPIRE", FPrefix + Key, std::to_string(Ttl), "NX"});
        const std::vector<rReply> R = Pipeline(Batch);
        // The EXPIRE reply is read to keep the stream aligned but not used.
        return R[0].Number;
    }

    void Check() override {
        // PING goes through Pipeline, so it also reconnects and updates the reported state; an
        // error reply raises in ReadReply before the comparison.
        const rReply R = Command({"PING"});
        if (R.Text != "PONG") throw EStoreUnavailable("Redis answered PING with " + R.Text);
    }

    std::string Describe() const override {
        return "redis at " + FHost + ":" + std::to_string(FPort);
    }

private:
    // Nil marks a nil bulk string or array, Text holds simple and bulk strings, and Number holds
    // integers; array elements are read and discarded.
    struct rReply {
        bool Nil = false;
        std::string Text;
        std::int64_t Number = 0;
    };

    rReply Command(const std::vector<std::string>& Args) { return Pipeline({Args})[0]; }

    // All commands are written before any reply is read, and replies arrive in command order. A
    // failure at any step discards the connection and its input buffer, since a half-read reply
    // would misalign the next exchange.
    std::vector<rReply> Pipeline(const std::vector<std::vector<std::string>>& Commands) {
        // One new connection attempt per request at most: a store that went away and came
        // back is used again at the next request.
        for (int Attempt = 0; Attempt < 2; ++Attempt) {
            try {
                Connect();
                std::string Out;
                for (const auto& Args : Commands)
                    Encode(Args, Out);
                SendAll(Out);
                std::vector<rReply> Replies;
                for (size_t I = 0; I < Commands.size(); ++I)
                    Replies.push_back(ReadReply());
                // Recovery is reported only after a complete exchange.
                Up();
                return Replies;
            } catch (const EStoreUnavailable& E) {
                Disconnect();
                // A connection that died while idle (a restarted Redis) gets a second try.
                if (Attempt == 1 || !FWasConnected) {
                    Down(E.Message());
                    throw;
                }
            }
        }
        throw EStoreUnavailable("unreachable");
    }

    // Encodes the command as a RESP array of bulk strings: {"GET","k"} becomes
    // "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
    static void Encode(const std::vector<std::string>& Args, std::string& Out) {
        Out += "*" + std::to_string(Args.size()) + "\r\n";
        for (const std::string& A : Args)
            Out += "$" + std::to_string(A.size()) + "\r\n" + A + "\r\n";
    }

    void Connect() {
        // Records whether this call reused an open socket; Pipeline retries only in that case.
        FWasConnected = FSocket >= 0;
        if (FSocket >= 0) return;
        // While Redis is away, requests fail at once rather than each waiting for a
        // connection attempt; a new attempt is made every RetryMs.
        const auto Now = std::chrono::steady_clock::now();
        if (FDown && Now - FLastAttempt < std::chrono::milliseconds(RetryMs))
            throw EStoreUnavailable("Redis is unavailable");
        FLastAttempt = Now;
        addrinfo Hints{};
        Hints.ai_socktype = SOCK_STREAM;
        addrinfo* List = nullptr;
        if (getaddrinfo(FHost.c_str(), std::to_string(FPort).c_str(), &Hints, &List) != 0 || !List)
            throw EStoreUnavailable("Cannot resolve the Redis host " + FHost);
        std::string Error = "no address";
        // Tries each resolved address until one connects. The socket is nonblocking, so connect
        // usually answers EINPROGRESS; poll then waits up to ConnectTimeOutMs, and SO_ERROR gives
        // the outcome.
        for (addrinfo* A = List; A && FSocket < 0; A = A->ai_next) {
            const int H = socket(A->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (H < 0) continue;
            if (connect(H, A->ai_addr, A->ai_addrlen) != 0 && errno != EINPROGRESS) {
                Error = std::strerror(errno);
                close(H);
                continue;
            }
            pollfd P{H, POLLOUT, 0};
            int SoError = 0;
            socklen_t Len = sizeof SoError;
            if (poll(&P, 1, ConnectTimeOutMs) != 1 ||
                getsockopt(H, SOL_SOCKET, SO_ERROR, &SoError, &Len) != 0 || SoError != 0) {
                Error = SoError ? std::strerror(SoError) : "time-out";
                close(H);
                continue;
            }
            const int One = 1;
            // Keeps small pipelined commands from waiting to be coalesced with later data.
            setsockopt(H, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
            FSocket = H;
        }
        freeaddrinfo(List);
        if (FSocket < 0)
            throw EStoreUnavailable("Cannot connect to Redis at " + FHost + ":" +
                                    std::to_string(FPort) + ": " + Error);
        // A fresh socket starts with an empty input buffer.
        FIn.clear();
        FInAt = 0;
        if (!FPassword.empty()) {
            std::string Out;
            Encode({"AUTH", FPassword}, Out);
            SendAll(Out);
            ReadReply(); // an error reply raises; the password is never part of a message
        }
    }

    void Disconnect() {
        if (FSocket >= 0) close(FSocket);
        FSocket = -1;
        FIn.clear();
        FInAt = 0;
    }

    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A full send buffer is
    // waited on for up to IoTimeOutMs; a zero return, another error or a time-out raises.
    void SendAll(const std::string& Out) {
        size_t Sent = 0;
        while (Sent < Out.size()) {
            const ssize_t N = send(FSocket, Out.data() + Sent, Out.size() - Sent, MSG_NOSIGNAL);
            if (N > 0) {
                Sent += static_cast<size_t>(N);
                continue;
            }
            if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd P{FSocket, POLLOUT, 0};
                if (poll(&P, 1, IoTimeOutMs) == 1) continue;
            }
            throw EStoreUnavailable("Lost the connection to Redis (write)");
        }
    }

    // FIn holds received bytes and FInAt marks the start of the unread part. The line is returned
    // without its CRLF, with FInAt moved past it, and Fill runs until a CRLF arrives.
    std::string ReadLine() {
        for (;;) {
            const size_t Eol = FIn.find("\r\n", FInAt);
            if (Eol != std::string::npos) {
                std::string Line = FIn.substr(FInAt, Eol - FInAt);
                FInAt = Eol + 2;
                return Line;
            }
            Fill();
        }
    }

    // Drops the consumed prefix first, so FIn does not grow across replies, then appends one
    // recv's worth. A zero return (the peer closed) raises, as does no data within IoTimeOutMs.
    void Fill() {
        if (FInAt > 0) {
            FIn.erase(0, FInAt);
            FInAt = 0;
        }
        char Buffer[16384];
        for (;;) {
            const ssize_t N = recv(FSocket, Buffer, sizeof Buffer, 0);
            if (N > 0) {
                FIn.append(Buffer, static_cast<size_t>(N));
                return;
            }
            if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd P{FSocket, POLLIN, 0};
                if (poll(&P, 1, IoTimeOutMs) == 1) continue;
                throw EStoreUnavailable("Redis did not answer in time");
            }
            throw EStoreUnavailable("Lost the connection to Redis");
        }
    }

    // Dispatches on the RESP type byte; an error reply raises with at most 200 characters of its
    // text.
    rReply ReadReply() {
        const std::string Line = ReadLine();
        if (Line.empty()) throw EStoreUnavailable("Malformed reply from Redis");
        rReply R;
        const std::string Rest = Line.substr(1);
        switch (Line[0]) {
        case '+':
            R.Text = Rest;
            return R;
        case '-':
            throw EStoreUnavailable("Redis refused: " + Rest.substr(0, 200));
        case ':':
            R.Number = std::strtoll(Rest.c_str(), nullptr, 10);
            return R;
        case '$': {
            const long long Len = std::strtoll(Rest.c_str(), nullptr, 10);
            if (Len < 0) {
                R.Nil = true;
                return R;
            }
            // Bulk strings over 1 MiB are refused before buffering. Otherwise Fill runs until the
            // payload and its CRLF are in, and FInAt skips both: "$5" waits for 7 bytes.
            if (Len > MaxValue) throw EStoreUnavailable("Oversized value from Redis");
            while (FIn.size() - FInAt < static_cast<size_t>(Len) + 2)
                Fill();
            R.Text = FIn.substr(FInAt, static_cast<size_t>(Len));
            FInAt += static_cast<size_t>(Len) + 2;
            return R;
        }
        case '*': {
            // A negative count is a nil array; the elements are read only to keep the stream
            // aligned.
            const long long Count = std::strtoll(Rest.c_str(), nullptr, 10);
            if (Count < 0) R.Nil = true;
            for (long long I = 0; I < Count; ++I)
                ReadReply();
            return R;
        }
        default:
            throw EStoreUnavailable("Malformed reply from Redis");
        }
    }

    // FDown makes each transition print once, and while it is set Connect fails fast between
    // attempts.
    void Down(const std::string& Why) {
        if (FDown) return;
        FDown = true;
        std::cerr << "CorvessaService: store unavailable: " << Why << std::endl;
    }
    void Up() {
        if (!FDown) return;
        FDown = false;
        std::cerr << "CorvessaService: store available again (" << Describe() << ")" << std::endl;
    }

    static constexpr int ConnectTimeOutMs = 1000;
    static constexpr int RetryMs = 250;
    // The time of the last connection attempt, which Connect uses to space attempts at least
    // RetryMs apart while the store is down.
    std::chrono::steady_clock::time_point FLastAttempt{};
    static constexpr int IoTimeOutMs = 2000;
    static constexpr long long MaxValue = 1 << 20;
    std::string FHost;
    int FPort;
    std::string FPassword;
    std::string FPrefix;
    int FSocket = -1;
    bool FWasConnected = false;
    bool FDown = false;
    std::string FIn;
    size_t FInAt = 0;
};

} // namespace

std::unique_ptr<TServiceStore> MakeEmbeddedStore(const std::string& Folder,
                                                 std::function<std::int64_t()> Clock) {
    return std::make_unique<TEmbeddedStore>(Folder, std::move(Clock));
}

std::unique_ptr<TServiceStore> MakeRedisStore(const std::string& Host, int Port,
                                              const std::string& Password,
                                              const std::string& Prefix) {
    return std::make_unique<TRedisStore>(Host, Port, Password, Prefix);
}

std::unique_ptr<TServiceStore> MakeServiceStore(const rServiceConfig& Config) {
    if (Config.Store == "redis")
        return MakeRedisStore(Config.RedisHost, Config.RedisPort, Config.RedisPassword,
                              Config.RedisPrefix);
    // Any Store setting other than redis selects files in the Store subfolder, using the wall
    // clock.
    return MakeEmbeddedStore(Config.Folder + "/Store");
}
