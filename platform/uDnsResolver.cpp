/*
 * Looks up one DNS record type for a name through the C resolver library and turns the answer
 * section into text records. Each Lookup opens its own TResolverState, optionally aimed at a
 * single IPv4 server, queries, and parses the reply. Resolver errors become None or Failed.
 */
#include "platform/uDnsResolver.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

namespace {

// One resolver state per lookup: it is cheap next to the query, and no state is shared
// between threads.
class TResolverState {
public:
    TResolverState() { std::memset(&FState, 0, sizeof FState); }
    // res_nclose runs only when res_ninit succeeded, which FOpen records.
    ~TResolverState() {
        if (FOpen) res_nclose(&FState);
    }
    bool Open(const std::string& Server, int Timeout) {
        if (res_ninit(&FState) != 0) return false;
        FOpen = true;
        FState.retrans = Timeout;
        FState.retry = 2;
        if (Server.empty()) return true;
        std::string Host = Server;
        int Port = 53;
        const size_t Colon = Server.rfind(':');
        if (Colon != std::string::npos) {
            Host = Server.substr(0, Colon);
            Port = std::atoi(Server.c_str() + Colon + 1);
            if (Port <= 0 || Port > 65535) return false;
        }
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_port = htons(static_cast<uint16_t>(Port));
        if (inet_pton(AF_INET, Host.c_str(), &A.sin_addr) != 1) return false;
        FState.nsaddr_list[0] = A;
        FState.nscount = 1;
        return true;
    }
    res_state Get() { return &FState; }

private:
    struct __res_state FState;
    bool FOpen = false;
};

} // namespace

TSystemResolver::TSystemResolver(const std::string& Server) : FServer(Server) {}

rDnsAnswer TSystemResolver::Lookup(const std::string& Name, int Type) {
    rDnsAnswer Answer;
    TResolverState State;
    // DNS names are at most 253 characters. These early returns keep the default Failed status.
    if (Name.empty() || Name.size() > 253 || !State.Open(FServer, TimeoutSeconds)) return Answer;
    unsigned char Buffer[8192];
    errno = 0;
    const int Length = res_nquery(State.Get(), Name.c_str(), ns_c_in, Type, Buffer, sizeof Buffer);
    if (Length < 0) {
        const int Error = State.Get()->res_h_errno;
        // HOST_NOT_FOUND or NO_DATA means None. Anything else is Failed, counted as a timeout only
        // when the query set errno to ETIMEDOUT, since errno was cleared before it.
        Answer.Status = Error == HOST_NOT_FOUND || Error == NO_DATA ? dsNone : dsFailed;
        Answer.TimedOut = Answer.Status == dsFailed && errno == ETIMEDOUT;
        return Answer;
    }
    ns_msg Message;
    // A reply or record that does not parse returns Failed, even if records were already gathered.
    if (ns_initparse(Buffer, Length, &Message) != 0) return Answer;
    const int Count = ns_msg_count(Message, ns_s_an);
    for (int I = 0; I < Count; ++I) {
        ns_rr Record;
        if (ns_parserr(&Message, ns_s_an, I, &Record) != 0) return Answer;
        if (ns_rr_type(Record) != Type) continue; // a CNAME on the way
        const unsigned char* Data = ns_rr_rdata(Record);
        const int Size = ns_rr_rdlen(Record);
        char Text[INET6_ADDRSTRLEN];
        // Records whose data has the wrong size for their type are skipped.
        if (Type == dtA && Size == 4) {
            Answer.Records.emplace_back(inet_ntop(AF_INET, Data, Text, sizeof Text));
        } else if (Type == dtAAAA && Size == 16) {
            Answer.Records.emplace_back(inet_ntop(AF_INET6, Data, Text, sizeof Text));
        } else if (Type == dtMX && Size > 2) {
            char Exchange[NS_MAXDNAME];
            // MX data is a two-byte preference and then a possibly compressed name, so dn_expand
            // needs the whole message to follow pointers.
            if (dn_expand(ns_msg_base(Message), ns_msg_end(Message), Data + 2, Exchange,
                          sizeof Exchange) < 0)
                return Answer;
            Answer.Records.emplace_back(Exchange);
        } else if (Type == dtTXT) {
            // One or more character strings, each led by its length.
            std::string Joined;
            // The bytes 3 'a' 'b' 'c' 2 'd' 'e' give "abcde". A length running past the data makes
            // the lookup Failed.
            for (int P = 0; P < Size;) {
                const int L = Data[P++];
                if (P + L > Size) return Answer;
                Joined.append(reinterpret_cast<const char*>(Data + P), static_cast<size_t>(L));
                P += L;
            }
            Answer.Records.push_back(Joined);
        }
    }
    // An answer holding only CNAMEs ends as None.
    Answer.Status = Answer.Records.empty() ? dsNone : dsFound;
    return Answer;
}

std::string DnsServerOf(const std::string& Setting) {
    if (!Setting.empty()) return Setting;
    const char* Env = std::getenv("CORVESSA_DNS_SERVER");
    return Env ? std::string(Env) : std::string();
}
