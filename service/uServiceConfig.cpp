/*
 * Turns the command line, the environment and "CorvessaService.Ini" into one rServiceConfig.
 * LoadServiceConfig first reads the flags and options, fixes the data folder, then, setting by
 * setting, applies the file value, the environment value and the option value in that order
 * through Apply, so the later source overwrites the earlier. Apply validates every value it is
 * given, so a bad value raises even when a higher source would have replaced it. Defaults for
 * empty addresses are filled in only after all sources.
 */
#include "service/uServiceConfig.h"
#include "common/uVxUtil.h"

#include <cstdlib>
#include <filesystem>
#include <map>

#include "common/uErrors.h"
#include "platform/uIniFile.h"

namespace {

const char* const Section = "SERVICE";

// Trims, parses base 10, and accepts only when the whole text is used and Min <= value <= Max.
// Text that is not a number, or one stol cannot hold, leaves Used at 0 and so fails too. Example:
// " 42 " gives 42, while "42x", "" and "70000" for a port all raise. The message quotes the
// untrimmed text.
int ParseInt(const std::string& What, const std::string& Text, int Min, int Max) {
    const std::string T = TrimText(Text);
    size_t Used = 0;
    long Value = 0;
    try {
        Value = std::stol(T, &Used, 10);
    } catch (...) {
        Used = 0;
    }
    if (T.empty() || Used != T.size() || Value < Min || Value > Max)
        throw Exception("Invalid value for " + What + ": \"" + Text + "\" (expected " +
                        std::to_string(Min) + " to " + std::to_string(Max) + ")");
    return static_cast<int>(Value);
}

// One setting and where each source names it.
struct rSetting {
    const char* Option; // command line, without "--"
    const char* Env;    // environment
    const char* Key;    // ini key in "SERVICE"
};

// The three names of each setting. Apply dispatches on the Key column, and the option lookup maps
// an option name to that key.
const rSetting Settings[] = {
    {"bind", "CORVESSA_SERVICE_BIND", "Bind"},
    {"auth-port", "CORVESSA_SERVICE_AUTH_PORT", "AuthPort"},
    {"stamp-port", "CORVESSA_SERVICE_STAMP_PORT", "ForewardPort"},
    {"verify-port", "CORVESSA_SERVICE_VERIFY_PORT", "Verify Port"},
    {"trust-port", "CORVESSA_SERVICE_TRUST_PORT", "Trust Port"},
    {"stamp-host", "CORVESSA_SERVICE_STAMP_HOST", "Stamp Host"},
    {"pacing", "CORVESSA_SERVICE_PACING", "Pacing"},
    {"max-recipients", "CORVESSA_SERVICE_MAX_RECIPIENTS", "Max Recipients"},
    {"commercial", "CORVESSA_SERVICE_COMMERCIAL", "Commercial"},
    {"trusted-hosts", "CORVESSA_SERVICE_TRUSTED_HOSTS", "Trusted Hosts"},
    {"deny", "CORVESSA_SERVICE_DENY", "Deny"},
    {"stamp-days", "CORVESSA_SERVICE_STAMP_DAYS", "Stamp Days"},
    {"grace-days", "CORVESSA_SERVICE_GRACE_DAYS", "Grace Days"},
    {"link-days", "CORVESSA_SERVICE_LINK_DAYS", "Link Days"},
    {"max-authorizations", "CORVESSA_SERVICE_MAX_AUTHORIZATIONS", "Max Authorizations"},
    {"max-stamped", "CORVESSA_SERVICE_MAX_STAMPED", "Max Stamped Recipients"},
    {"store", "CORVESSA_SERVICE_STORE", "Store"},
    {"redis-host", "CORVESSA_SERVICE_REDIS_HOST", "Redis Host"},
    {"redis-port", "CORVESSA_SERVICE_REDIS_PORT", "Redis Port"},
    {"redis-prefix", "CORVESSA_SERVICE_REDIS_PREFIX", "Redis Prefix"},
    {"share-ports", "CORVESSA_SERVICE_SHARE_PORTS", "Share Ports"},
    {"metrics-bind", "CORVESSA_SERVICE_METRICS_BIND", "Metrics Bind"},
    {"metrics-port", "CORVESSA_SERVICE_METRICS_PORT", "Metrics Port"},
    {"log-sample", "CORVESSA_SERVICE_LOG_SAMPLE", "Log Sample"},
};

// A key not listed here changes nothing. Flags use ParseInt and then "!= 0", so any integer in
// range is accepted and "yes" is rejected. Port settings allow 0, which the usage describes as any
// free port. The Redis port starts at 1, and the metrics port allows -1.
void Apply(rServiceConfig& C, const std::string& Key, const std::string& Value) {
    if (Key == "Bind")
        C.Bind = TrimText(Value);
    else if (Key == "AuthPort")
        C.AuthPort = ParseInt(Key, Value, 0, 65535);
    else if (Key == "ForewardPort")
        C.ForewardPort = ParseInt(Key, Value, 0, 65535);
    else if (Key == "Verify Port")
        C.VerifyPort = ParseInt(Key, Value, 0, 65535);
    else if (Key == "Trust Port")
        C.TrustPort = ParseInt(Key, Value, 0, 65535);
    else if (Key == "Stamp Host")
        C.StampHost = TrimText(Value);
    else if (Key == "Pacing")
        C.Pacing = ParseInt(Key, Value, 0, 1000000);
    else if (Key == "Max Recipients")
        C.MaxRecipients = ParseInt(Key, Value, 1, 100000);
    else if (Key == "Commercial")
        C.Commercial = ParseInt(Key, Value, -2147483647, 2147483647) != 0;
    else if (Key == "Trusted Hosts")
        C.TrustedHosts = SplitHostList(Value);
    else if (Key == "Deny")
        C.Deny = ParseInt(Key, Value, -2147483647, 2147483647) != 0;
    else if (Key == "Stamp Days")
        C.StampDays = ParseInt(Key, Value, 1, 3650);
    else if (Key == "Grace Days")
        C.GraceDays = ParseInt(Key, Value, 0, 30);
    else if (Key == "Link Days")
        C.LinkDays = ParseInt(Key, Value, 1, 3650);
    else if (Key == "Max Authorizations")
        C.MaxAuthorizations = ParseInt(Key, Value, 1, 100000000);
    else if (Key == "Max Stamped Recipients")
        C.MaxStampedRecipients = ParseInt(Key, Value, 1, 100000000);
    else if (Key == "Store") {
        C.Store = TrimText(Value);
        // Lower-cased before comparing, so "Redis" and "FILES" are accepted.
        for (char& Ch : C.Store)
            if (Ch >= 'A' && Ch <= 'Z') Ch = static_cast<char>(Ch - 'A' + 'a');
        if (C.Store != "files" && C.Store != "redis")
            throw Exception("Invalid value for Store: \"" + Value + "\" (expected files or redis)");
    } else if (Key == "Redis Host")
        C.RedisHost = TrimText(Value);
    else if (Key == "Redis Port")
        C.RedisPort = ParseInt(Key, Value, 1, 65535);
    else if (Key == "Redis Prefix")
        C.RedisPrefix = TrimText(Value);
    else if (Key == "Share Ports")
        C.SharePorts = ParseInt(Key, Value, -2147483647, 2147483647) != 0;
    else if (Key == "Metrics Bind")
        C.MetricsBind = TrimText(Value);
    else if (Key == "Metrics Port")
        C.MetricsPort = ParseInt(Key, Value, -1, 65535);
    else if (Key == "Log Sample")
        C.LogSample = ParseInt(Key, Value, 0, 100000000);
}

} // namespace

// Like the recipient list, but items are only trimmed: case stays and duplicates stay. Example: "
// a, ,b,a" gives "a", "b", "a".
std::vector<std::string> SplitHostList(const std::string& Text) {
    std::vector<std::string> List;
    size_t Start = 0;
    while (Start <= Text.size()) {
        size_t Comma = Text.find(',', Start);
        if (Comma == std::string::npos) Comma = Text.size();
        const std::string Item = TrimText(Text.substr(Start, Comma - Start));
        if (!Item.empty()) List.push_back(Item);
        Start = Comma + 1;
    }
    return List;
}

std::string ServiceUsage() {
    return "Usage: CorvessaService [options]\n"
           "Stands in for the central Corvessa service on UDP (port test, authorization,\n"
           "stamp, validation and trust requests).\n"
           "  --home DIR            data folder (default $CORVESSA_HOME, else the current folder)\n"
           "  --bind ADDR           address to listen on (default 127.0.0.1)\n"
           "  --auth-port N         authorization port (default 2600; 0 = any free port)\n"
           "  --stamp-port N        stamp port (default 2601)\n"
           "  --verify-port N       validation port (default 2602)\n"
           "  --trust-port N        trust port (default 2603)\n"
           "  --stamp-host HOST     host named in authorization replies (default the bind "
           "address)\n"
           "  --pacing N            pacing N of authorization replies, in tenths of a second\n"
           "  --max-recipients N    recipients allowed in one stamp request (default 50)\n"
           "  --commercial 0|1      issue commercial stamps\n"
           "  --trusted-hosts LIST  comma-separated validation hosts answered \"OK\"\n"
           "  --deny 0|1            answer every authorization with \"DENIED\"\n"
           "  --stamp-days N        days a stamp validates (default 30)\n"
           "  --grace-days N        days of grace for clocks around that period (default 2)\n"
           "  --link-days N         days a validation link waits and stays used (default 10)\n"
           "  --max-authorizations N  authorizations per source address and day (default 200)\n"
           "  --max-stamped N       recipients stamped per source address and day (default "
           "1000)\n"
           "  --store files|redis   where pending validations, used links and counters live\n"
           "  --redis-host HOST     Redis host (default 127.0.0.1); password from\n"
           "                        CORVESSA_SERVICE_REDIS_PASSWORD\n"
           "  --redis-port N        Redis port (default 6379)\n"
           "  --redis-prefix TEXT   prefix of the service's Redis keys (default corvessa:)\n"
           "  --share-ports 0|1     let several processes listen on the same ports\n"
           "  --metrics-bind ADDR   address of the metrics page (default 127.0.0.1)\n"
           "  --metrics-port N      port of the metrics page (default 2690; -1 = none)\n"
           "  --log-sample N        log every Nth request of each kind (default 1000; 0 = "
           "none)\n"
           "  --check-config        check the settings, the secret and the store, then end\n"
           "  --rotate-secret       start a new stamp secret (the previous one stays valid)\n"
           "  -v, --verbose         one line per request on standard error\n"
           "Settings also come from \"CorvessaService.Ini\" (section SERVICE) in the data folder\n"
           "and from the environment (CORVESSA_SERVICE_BIND, CORVESSA_SERVICE_AUTH_PORT, ...);\n"
           "the command line wins over the environment, which wins over the file.\n";
}

// Help starts false on every call. When an option repeats, the last one wins, because it
// overwrites its entry in the map.
rServiceConfig LoadServiceConfig(const std::vector<std::string>& Args, bool& Help) {
    Help = false;
    rServiceConfig C;
    std::map<std::string, std::string> Options; // ini key -> value from the command line
    std::string Home;
    for (size_t I = 0; I < Args.size(); ++I) {
        const std::string& Arg = Args[I];
        if (Arg == "-v" || Arg == "--verbose") {
            C.Verbose = true;
            continue;
        }
        if (Arg == "-h" || Arg == "--help") {
            Help = true;
            continue;
        }
        if (Arg == "--check-config") {
            C.CheckConfig = true;
            continue;
        }
        if (Arg == "--rotate-secret") {
            C.RotateSecret = true;
            continue;
        }
        // Anything not starting with "--" that is not one of the flags above is an error, "-x"
        // included.
        if (Arg.rfind("--", 0) != 0) throw Exception("Unknown argument: " + Arg);
        // "--name=value" carries its value. Otherwise the next argument is taken as the value as
        // it stands, even one beginning with "--".
        std::string Name = Arg.substr(2), Value;
        const size_t Eq = Name.find('=');
        if (Eq != std::string::npos) {
            Value = Name.substr(Eq + 1);
            Name = Name.substr(0, Eq);
        } else {
            if (I + 1 >= Args.size()) throw Exception("Missing value for --" + Name);
            Value = Args[++I];
        }
        // --home is kept apart because the folder must be known before the ini file can be opened.
        if (Name == "home") {
            Home = Value;
            continue;
        }
        const rSetting* Found = nullptr;
        for (const rSetting& S : Settings)
            if (Name == S.Option) Found = &S;
        if (!Found) throw Exception("Unknown option: --" + Name);
        Options[Found->Key] = Value;
    }
    // An empty CORVESSA_HOME counts as unset, and the current folder is used.
    if (Home.empty()) {
        const char* Env = std::getenv("CORVESSA_HOME");
        Home = Env && *Env ? Env : std::filesystem::current_path().string();
    }
    C.Folder = Home;

    const TIniFile Ini(C.Folder + "/CorvessaService.Ini");
    // Each source is applied in rising priority and later ones overwrite earlier ones. A variable
    // that is set but empty is still applied: an empty text for the address settings, an error for
    // the number settings.
    for (const rSetting& S : Settings) {
        if (Ini.ValueExists(Section, S.Key)) Apply(C, S.Key, Ini.ReadString(Section, S.Key, ""));
        if (const char* Env = std::getenv(S.Env)) Apply(C, S.Key, Env);
        const auto It = Options.find(S.Key);
        if (It != Options.end()) Apply(C, S.Key, It->second);
    }
    // The Redis password comes only from the environment, with no option or ini key.
    if (const char* Password = std::getenv("CORVESSA_SERVICE_REDIS_PASSWORD"))
        C.RedisPassword = Password;
    // Defaults come after all sources, so a value given explicitly as empty is also replaced.
    if (C.Bind.empty()) C.Bind = "127.0.0.1";
    if (C.MetricsBind.empty()) C.MetricsBind = "127.0.0.1";
    if (C.RedisHost.empty()) C.RedisHost = "127.0.0.1";
    if (C.StampHost.empty()) C.StampHost = C.Bind;
    return C;
}
