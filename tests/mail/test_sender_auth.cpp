// Whether a sender's domain says a message is forged: the SPF and DMARC rules as tables over
// a zone held in memory, and the resolver against a real authoritative server (dnsmasq) on
// a loopback port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Dnsmasq.h"
#include "mail/uSenderAuth.h"

namespace {

// A zone as a table: (name, type) -> answer; a name missing from the table does not exist,
// and a name under "down." cannot be looked up at all.
class TZone : public TDnsResolver {
public:
    // Several Add calls for one name and type append to one list, so a name can carry more than
    // one TXT record, as plain.test (SPF plus other text) and two.test (two SPF records) do.
    std::map<std::pair<std::string, int>, std::vector<std::string>> Records;
    // Counts every call to Lookup, including misses and names under "down.". The session cache
    // test reads it to prove that repeated names never reach the zone again.
    int Lookups = 0;
    void Add(const std::string& Name, int Type, const std::string& Value) {
        Records[{Name, Type}].push_back(Value);
    }
    // A found key gives dsFound with every stored value in the order added, a missing key gives
    // dsNone with no records, and a "down." name returns the answer as constructed, which the SPF
    // cases expect to end in spfTempError.
    rDnsAnswer Lookup(const std::string& Name, int Type) override {
        ++Lookups;
        rDnsAnswer A;
        // "down.test" matches the prefix and "x.down.test" the infix, but "sundown.test" matches
        // neither, because both tests include the dot.
        if (Name.rfind("down.", 0) == 0 || Name.find(".down.") != std::string::npos) return A;
        const auto It = Records.find({Name, Type});
        A.Status = It == Records.end() ? dsNone : dsFound;
        if (It != Records.end()) A.Records = It->second;
        return A;
    }
};

// Each SPF case builds a fresh zone from this, so lookups made by one case never add to another's
// count.
TZone ExampleZone() {
    TZone Z;
    Z.Add("plain.test", dtTXT, "v=spf1 ip4:192.0.2.0/24 ip6:2001:db8::/32 -all");
    Z.Add("plain.test", dtTXT, "some other text");
    Z.Add("soft.test", dtTXT, "v=spf1 a ~all");
    Z.Add("soft.test", dtA, "198.51.100.5");
    Z.Add("mx.test", dtTXT, "v=spf1 mx/28 -all");
    Z.Add("mx.test", dtMX, "mail.mx.test");
    Z.Add("mail.mx.test", dtA, "203.0.113.17");
    Z.Add("inc.test", dtTXT, "v=spf1 include:plain.test ?all");
    Z.Add("redir.test", dtTXT, "v=spf1 redirect=plain.test");
    Z.Add("two.test", dtTXT, "v=spf1 -all");
    Z.Add("two.test", dtTXT, "v=spf1 +all");
    Z.Add("macro.test", dtTXT, "v=spf1 include:%{d}.spf.test -all");
    Z.Add("loop.test", dtTXT, "v=spf1 include:loop.test -all");
    Z.Add("brokeninc.test", dtTXT, "v=spf1 include:down.test -all");
    Z.Add("exists.test", dtTXT, "v=spf1 exists:ok.exists.test -all");
    Z.Add("ok.exists.test", dtA, "127.0.0.2");
    Z.Add("neutral.test", dtTXT, "v=spf1 ip4:192.0.2.1");
    Z.Add("spf1x.test", dtTXT, "v=spf1x -all"); // not an SPF record
    // A /40 prefix is longer than the 32 bits of an IPv4 address; the table expects spfPermError
    // for it.
    Z.Add("badcidr.test", dtTXT, "v=spf1 ip4:192.0.2.0/40 -all");
    return Z;
}

// Each row is a client address, the domain to check, and the result the check must give.
TEST(SenderAuth, SpfResults) {
    struct rCase {
        std::string Ip, Domain;
        TSpfResult Result;
    };
    const rCase Cases[] = {
        {"192.0.2.77", "plain.test", spfPass},       {"2001:db8:1::5", "plain.test", spfPass},
        {"198.51.100.1", "plain.test", spfFail},     {"2001:db9::1", "plain.test", spfFail},
        {"198.51.100.5", "soft.test", spfPass},      {"198.51.100.6", "soft.test", spfSoftFail},
        {"203.0.113.30", "mx.test", spfPass}, // within the /28 of the exchange
        {"203.0.113.40", "mx.test", spfFail},        {"192.0.2.9", "inc.test", spfPass},
        {"198.51.100.1", "inc.test", spfNeutral}, // a failing include does not match
        {"192.0.2.9", "redir.test", spfPass},        {"198.51.100.1", "redir.test", spfFail},
        {"192.0.2.9", "two.test", spfPermError},     {"192.0.2.9", "macro.test", spfPermError},
        {"192.0.2.9", "loop.test", spfPermError},    {"192.0.2.9", "brokeninc.test", spfTempError},
        {"192.0.2.9", "exists.test", spfPass},       {"192.0.2.9", "neutral.test", spfNeutral},
        {"192.0.2.1", "neutral.test", spfPass},      {"192.0.2.1", "spf1x.test", spfNone},
        {"192.0.2.1", "badcidr.test", spfPermError}, {"192.0.2.1", "nothing.test", spfNone},
        {"192.0.2.1", "down.test", spfTempError},    {"not an address", "plain.test", spfNone},
    };
    for (const rCase& C : Cases) {
        TZone Z = ExampleZone();
        // Results are compared as their texts so that a failing row prints names rather than enum
        // numbers. The streamed address and domain say which row failed.
        EXPECT_EQ(SpfResultText(CheckSpf(Z, C.Ip, C.Domain)), std::string(SpfResultText(C.Result)))
            << C.Ip << " " << C.Domain;
    }
}

TEST(SenderAuth, TooManyLookupsIsAnError) {
    TZone Z;
    std::string Record = "v=spf1";
    for (int I = 0; I < 11; ++I) {
        Record += " a:h" + std::to_string(I) + ".many.test";
        Z.Add("h" + std::to_string(I) + ".many.test", dtA, "198.51.100." + std::to_string(I));
    }
    Z.Add("many.test", dtTXT, Record + " -all");
    EXPECT_EQ(CheckSpf(Z, "198.51.100.9", "many.test"), spfPass); // the tenth lookup
    EXPECT_EQ(CheckSpf(Z, "198.51.100.10", "many.test"), spfPermError);
}

// Per these rows, an address counts only when it comes from the from clause and is public. Private
// (10.x), loopback, by-clause and malformed (999.x) addresses give an empty string.
TEST(SenderAuth, ReceivedHeadersAndSmallParts) {
    const std::pair<std::string, std::string> Received[] = {
        {"Received: from mail.far.test (mail.far.test [192.0.2.10]) by mx.provider.test with ESMTP",
         "192.0.2.10"},
        {"Received: from x (HELO [198.51.100.1]) ([IPv6:2001:db8::7]) by mx.provider.test",
         "198.51.100.1"},
        {"Received: from x ([IPv6:2001:db8::7]) by mx.provider.test", "2001:db8::7"},
        {"Received: from relay (relay [10.1.2.3]) by pop.provider.test", ""},    // inside
        {"Received: from localhost ([127.0.0.1]) by pop.provider.test", ""},     // inside
        {"Received: from a ([192.168.1.5]) by b ([192.0.2.99])", ""},            // by clause
        {"Received: by mx.provider.test id 1; from x [192.0.2.8]", "192.0.2.8"}, // odd order
        {"Received: from a (a [999.1.1.1]) by b", ""},
        {"Received: with LMTP id 5", ""},
    };
    for (const auto& [Line, Ip] : Received)
        EXPECT_EQ(ReceivedFromIp(Line), Ip) << Line;
    EXPECT_EQ(DkimDomain("DKIM-Signature: v=1; a=rsa-sha256; d=Mail.Far.Test; s=k1; b=xyz"),
              "mail.far.test");
    EXPECT_EQ(DkimDomain("DKIM-Signature: v=1; s=k1"), "");
    EXPECT_EQ(DomainOf("<Ann@Far.Test.>"), "far.test");
    EXPECT_EQ(DomainOf("nobody"), "");
    // The co.uk row shows that a multi-label public suffix keeps three labels, not two.
    EXPECT_EQ(OrganizationalDomain("a.b.far.test"), "far.test");
    EXPECT_EQ(OrganizationalDomain("mail.shop.co.uk"), "shop.co.uk");
    EXPECT_EQ(OrganizationalDomain("far.test"), "far.test");
}

// The cases fill rSenderFacts as client address, return path, From address and signing domains.
TEST(SenderAuth, ForgedSenderVerdicts) {
    TZone Z = ExampleZone();
    Z.Add("_dmarc.plain.test", dtTXT, "v=DMARC1; p=reject; aspf=r");
    Z.Add("_dmarc.soft.test", dtTXT, "v=DMARC1; p=quarantine");
    Z.Add("_dmarc.strict.test", dtTXT, "v=DMARC1; p=reject; aspf=s; adkim=s");
    Z.Add("news.strict.test", dtTXT, "v=spf1 ip4:192.0.2.0/24 -all");
    Z.Add("_dmarc.inc.test", dtTXT, "v=DMARC1; p=none");
    Z.Add("_dmarc.org.test", dtTXT, "v=DMARC1; p=reject");
    struct rCase {
        const char* Name;
        rSenderFacts Facts;
        std::string Reason;
    };
    // An empty reason means no forgery is claimed. SPF pass, p=none, a failed lookup, a missing
    // client address and a permerror all end that way.
    const rCase Cases[] = {
        {"spf_pass", {"192.0.2.5", "", "ann@plain.test", {}}, ""},
        {"spf_fail",
         {"198.51.100.1", "", "ann@plain.test", {}},
         "forged sender: SPF fail for plain.test"},
        {"spf_fail_on_return_path",
         {"198.51.100.1", "bounce@plain.test", "ann@other.test", {}},
         "forged sender: SPF fail for plain.test"},
        {"softfail_with_quarantine",
         {"198.51.100.6", "", "bob@soft.test", {}},
         "forged sender: DMARC p=quarantine for soft.test, SPF softfail"},
        {"softfail_but_aligned_signature",
         {"198.51.100.6", "", "bob@soft.test", {"mail.soft.test"}},
         ""},
        {"pass_not_aligned",
         {"192.0.2.5", "list@plain.test", "carl@soft.test", {}},
         "forged sender: DMARC p=quarantine for soft.test, SPF pass not aligned"},
        {"relaxed_alignment",
         {"192.0.2.5", "x@news.strict.test", "y@plain.test", {}},
         "forged sender: DMARC p=reject for plain.test, SPF pass not aligned"},
        {"strict_alignment_subdomain",
         {"192.0.2.5", "x@news.strict.test", "y@strict.test", {}},
         "forged sender: DMARC p=reject for strict.test, SPF pass not aligned"},
        {"policy_none", {"198.51.100.1", "", "d@inc.test", {}}, ""},
        {"org_policy",
         {"198.51.100.1", "", "e@mail.org.test", {}},
         "forged sender: DMARC p=reject for mail.org.test, SPF none"},
        {"lookup_down", {"198.51.100.1", "", "f@down.test", {}}, ""},
        {"no_address", {"", "", "ann@plain.test", {}}, ""},
        {"permerror_tells_nothing", {"192.0.2.5", "", "g@two.test", {}}, ""},
    };
    // The case name is streamed so that a mismatch names its row.
    for (const rCase& C : Cases)
        EXPECT_EQ(ForgedSenderReason(Z, C.Facts), C.Reason) << C.Name;
}

// ---- the resolver against dnsmasq -----------------------------------------------------------

TEST(DnsResolver, AnswersOfARealServer) {
    // Skipped rather than failed where dnsmasq is not installed.
    if (!HaveDnsmasq()) GTEST_SKIP() << "dnsmasq not installed";
    // The 300-character TXT value is longer than one DNS character-string can hold (255 bytes), so
    // the server sends it in pieces that the resolver has to join.
    TDnsmasq Dns({"--host-record=ready.test,127.0.0.1", "--txt-record=far.test,v=spf1 mx -all",
                  "--txt-record=long.test," + std::string(300, 'x'),
                  "--mx-host=far.test,mail.far.test,10", "--host-record=mail.far.test,192.0.2.7",
                  "--host-record=six.far.test,2001:db8::7"});
    ASSERT_TRUE(Dns.Ready());
    // The server is given as "address:port". A one-second timeout keeps the refused and failing
    // lookups short.
    TSystemResolver R(Dns.Server());
    R.TimeoutSeconds = 1;
    // Checks both the status and the full record list, so an extra or missing record fails as well
    // as a wrong status.
    auto Is = [](const rDnsAnswer& A, TDnsStatus S, std::vector<std::string> Records) {
        EXPECT_EQ(A.Status, S);
        EXPECT_EQ(A.Records, Records);
    };
    Is(R.Lookup("far.test", dtTXT), dsFound, {"v=spf1 mx -all"});
    Is(R.Lookup("long.test", dtTXT), dsFound, {std::string(300, 'x')}); // two strings joined
    Is(R.Lookup("far.test", dtMX), dsFound, {"mail.far.test"});
    Is(R.Lookup("mail.far.test", dtA), dsFound, {"192.0.2.7"});
    Is(R.Lookup("six.far.test", dtAAAA), dsFound, {"2001:db8::7"});
    Is(R.Lookup("nothing.far.test", dtTXT), dsNone, {});    // no such name
    Is(R.Lookup("mail.far.test", dtTXT), dsNone, {});       // no such record
    Is(R.Lookup("elsewhere.example", dtTXT), dsFailed, {}); // refused
    // The whole check through the server: the exchange may send, another host may not.
    EXPECT_EQ(CheckSpf(R, "192.0.2.7", "far.test"), spfPass);
    EXPECT_EQ(CheckSpf(R, "192.0.2.8", "far.test"), spfFail);
}

// The socket is bound but never read, so queries to it get no reply. The lookup fails, the SPF
// check turns that into temperror, and the verdict is the empty reason.
TEST(DnsResolver, AServerThatNeverAnswersCannotTell) {
    // A bound socket that reads nothing.
    const int S = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port zero lets the kernel choose a free port.
    ASSERT_EQ(bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
    socklen_t L = sizeof A;
    // getsockname writes the chosen port back into A in network byte order, hence ntohs when
    // building the server string.
    getsockname(S, reinterpret_cast<sockaddr*>(&A), &L);
    TSystemResolver R("127.0.0.1:" + std::to_string(ntohs(A.sin_port)));
    R.TimeoutSeconds = 1;
    EXPECT_EQ(R.Lookup("far.test", dtTXT).Status, dsFailed);
    EXPECT_EQ(CheckSpf(R, "192.0.2.7", "far.test"), spfTempError);
    EXPECT_EQ(ForgedSenderReason(R, {"192.0.2.7", "", "ann@far.test", {}}), "");
    // Closed only after the lookups, so the port stays bound and silent for all of them.
    close(S);
    // An address that cannot be parsed fails as dsFailed before any query is sent.
    EXPECT_EQ(TSystemResolver("not-an-address:53").Lookup("far.test", dtTXT).Status, dsFailed);
}

// One check asks each name once, and a server that never answers costs it one timeout: the
// silent socket sees the datagrams of the first lookup and no more.
TEST(DnsResolver, ACheckAsksEachNameOnceAndASilentServerOnlyOnce) {
    // The session resolver wraps the zone. Three rounds of the same SPF check and the same missing
    // name cost the zone three lookups in all, so both found and missing answers are served from
    // the session after the first round.
    TZone Z = ExampleZone();
    TSessionResolver Cached(Z);
    for (int I = 0; I < 3; ++I) {
        EXPECT_EQ(CheckSpf(Cached, "192.0.2.9", "inc.test"), spfPass);
        EXPECT_EQ(Cached.Lookup("NOTHING.test", dtTXT).Status, dsNone);
    }
    EXPECT_EQ(Z.Lookups, 3); // inc.test, plain.test, nothing.test
    EXPECT_EQ(Cached.Lookup("down.test", dtTXT).Status, dsFailed);
    EXPECT_FALSE(Cached.ServerDown()); // a refusal is no timeout

    // SOCK_NONBLOCK lets the recv loop end with -1 once the queue is empty instead of blocking.
    const int S = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
    socklen_t L = sizeof A;
    getsockname(S, reinterpret_cast<sockaddr*>(&A), &L);
    // Drains and counts the datagrams waiting now. A positive count after the first lookup and
    // zero after the later ones shows that nothing was sent once the server counted as down.
    auto Received = [S] {
        int N = 0;
        char Buffer[512];
        while (recv(S, Buffer, sizeof Buffer, 0) > 0)
            ++N;
        return N;
    };
    TSystemResolver Silent("127.0.0.1:" + std::to_string(ntohs(A.sin_port)));
    Silent.TimeoutSeconds = 1;
    TSessionResolver Check(Silent);
    // This lookup waits out the one-second timeout. It reports TimedOut, and from then on the
    // session treats the server as down.
    const rDnsAnswer First = Check.Lookup("far.test", dtTXT);
    EXPECT_EQ(First.Status, dsFailed);
    EXPECT_TRUE(First.TimedOut);
    EXPECT_TRUE(Check.ServerDown());
    EXPECT_GT(Received(), 0);
    // A name not asked before still fails, without a new datagram, as the second Received call
    // confirms.
    EXPECT_EQ(Check.Lookup("other.test", dtTXT).Status, dsFailed);
    // With the server down, the verdict is the empty reason, as with any failed lookup.
    EXPECT_EQ(ForgedSenderReason(Check, {"192.0.2.7", "", "ann@far.test", {}}), "");
    EXPECT_EQ(Received(), 0);
    close(S);
}

// A non-empty setting wins over the environment variable. An empty setting falls back to the
// variable, and with neither the result is empty.
TEST(DnsResolver, ServerFromSettingOrEnvironment) {
    // The last argument 1 overwrites any value already in the environment.
    setenv("CORVESSA_DNS_SERVER", "127.0.0.1:5353", 1);
    EXPECT_EQ(DnsServerOf(""), "127.0.0.1:5353");
    EXPECT_EQ(DnsServerOf("192.0.2.1:53"), "192.0.2.1:53");
    // Unset again so that later tests in the same process see no server from the environment.
    unsetenv("CORVESSA_DNS_SERVER");
    EXPECT_EQ(DnsServerOf(""), "");
}

} // namespace
