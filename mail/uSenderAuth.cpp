/*
 * Judges whether a message's sender looks forged, using a client IP address, the envelope and
 * header From addresses and the DKIM signing domains. CheckSpf evaluates the SPF record of a
 * domain through TSpfCheck. TSpfCheck walks the record's terms and recurses through include and
 * redirect, counting DNS lookups and void lookups in counters that live for one evaluation.
 * ForgedSenderReason combines that result with the From domain's DMARC policy and returns a reason
 * text, or an empty string when nothing shows forgery. TSessionResolver caches answers by
 * lowercased name and type, and after one timeout it answers every later lookup with a default
 * answer.
 */
#include "mail/uSenderAuth.h"

#include <arpa/inet.h>
#include <array>
#include <cstring>

#include "common/uVxUtil.h"
#include "stores/uSentlist.h"

namespace {

// This limit caps the nesting depth in CheckHost, the lookups counted by Count, and the number of
// MX exchanges looked up for one mx term.
constexpr int MaxLookups = 10;
constexpr int MaxVoidLookups = 2;

// Holds an address in network byte order; for IPv4 only the first 4 bytes are used and the rest
// stay zero.
struct rAddress {
    int Family = 0; // AF_INET or AF_INET6
    std::array<unsigned char, 16> Bytes{};
};

bool ParseAddress(const std::string& Text, rAddress& A) {
    if (inet_pton(AF_INET, Text.c_str(), A.Bytes.data()) == 1) {
        A.Family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, Text.c_str(), A.Bytes.data()) == 1) {
        A.Family = AF_INET6;
        return true;
    }
    return false;
}

// Compares the leading Bits bits. Example: with Bits = 20, bytes 0 and 1 are compared whole and
// byte 2 under mask 0xF0. Bits = 0 matches any address of the same family, and addresses of
// different families never match.
bool SamePrefix(const rAddress& A, const rAddress& B, int Bits) {
    if (A.Family != B.Family) return false;
    for (int I = 0; Bits > 0; ++I, Bits -= 8) {
        const unsigned char Mask =
            Bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - Bits));
        if ((A.Bytes[I] & Mask) != (B.Bytes[I] & Mask)) return false;
    }
    return true;
}

// Splits on blanks and tabs and drops empty pieces, so "a  b\t" gives {"a", "b"} and no word is
// ever empty.
std::vector<std::string> Words(const std::string& S) {
    std::vector<std::string> W;
    size_t P = 0;
    while (P < S.size()) {
        while (P < S.size() && (S[P] == ' ' || S[P] == '\t'))
            ++P;
        size_t E = P;
        while (E < S.size() && S[E] != ' ' && S[E] != '\t')
            ++E;
        if (E > P) W.push_back(S.substr(P, E - P));
        P = E;
    }
    return W;
}

// The six characters "v=spf1" are matched without regard to case and must be followed by the end
// or a blank, so "v=spf10 ..." is not an SPF record.
bool IsSpfRecord(const std::string& Txt) {
    return Txt.size() >= 6 && SameTextAZ(Txt.substr(0, 6), "v=spf1") &&
           (Txt.size() == 6 || Txt[6] == ' ');
}

class TSpfCheck {
public:
    TSpfCheck(TDnsResolver& Dns, const rAddress& Ip) : FDns(Dns), FIp(Ip) {}

    // Depth counts nesting through include and redirect; once it passes MaxLookups the result is
    // permerror.
    TSpfResult CheckHost(const std::string& Domain, int Depth) {
        if (Depth > MaxLookups) return spfPermError;
        const rDnsAnswer Txt = FDns.Lookup(Domain, dtTXT);
        if (Txt.Status == dsFailed) return spfTempError;
        std::string Record;
        int Found = 0;
        for (const std::string& T : Txt.Records)
            if (IsSpfRecord(T)) {
                Record = T;
                ++Found;
            }
        // No SPF record among the TXT answers gives none; two or more give permerror.
        if (Found == 0) return spfNone;
        if (Found > 1) return spfPermError;
        std::string Redirect;
        const std::vector<std::string> Terms = Words(Record.substr(6));
        for (const std::string& Term : Terms) {
            const size_t Eq = Term.find('=');
            const size_t Colon = Term.find(':');
            // A term is a modifier when it has '=' before any ':', so "include:a=b" is still a
            // mechanism. Only the last redirect seen is kept, and it is used only after no
            // mechanism matched.
            if (Eq != std::string::npos && (Colon == std::string::npos || Eq < Colon)) {
                if (SameTextAZ(Term.substr(0, Eq), "redirect")) Redirect = Term.substr(Eq + 1);
                continue; // exp= and unknown modifiers change no result
            }
            char Qualifier = '+';
            std::string Mechanism = Term;
            // Words yields no empty term, so Mechanism[0] exists. A missing qualifier means '+';
            // for example "-all" yields fail.
            if (std::strchr("+-~?", Mechanism[0])) {
                Qualifier = Mechanism[0];
                Mechanism.erase(0, 1);
            }
            TSpfResult Error = spfNone;
            // The first mechanism that matches decides the result, and any error ends the whole
            // check.
            const int Match = Matches(Domain, Mechanism, Depth, Error);
            if (Match < 0) return Error;
            if (Match == 1)
                return Qualifier == '+'   ? spfPass
                       : Qualifier == '-' ? spfFail
                       : Qualifier == '~' ? spfSoftFail
                                          : spfNeutral;
        }
        if (!Redirect.empty()) {
            // A redirect costs a counted lookup, and a target with '%' (a macro) is not expanded
            // but gives permerror. A redirect target that has no SPF record also gives permerror
            // instead of none.
            if (!Count() || Redirect.find('%') != std::string::npos) return spfPermError;
            const TSpfResult R = CheckHost(Redirect, Depth + 1);
            return R == spfNone ? spfPermError : R;
        }
        return spfNeutral;
    }

private:
    // A lookup that counts against the limit; false once the limit is passed.
    bool Count() { return ++FLookups <= MaxLookups; }

    // Splits "name[:domain][/cidr4][//cidr6]".
    static void Split(const std::string& Mechanism, std::string& Name, std::string& Target,
                      int& Cidr4, int& Cidr6, bool& Bad) {
        // Without a CIDR suffix the lengths stay 32 and 128. Example: "a:mail.example/24//64"
        // gives Name "a", Target "mail.example", Cidr4 24 and Cidr6 64; "mx//64" keeps Cidr4 at
        // 32. Bad is only ever set to true, so the caller must start it false.
        std::string Rest = Mechanism;
        Cidr4 = 32;
        Cidr6 = 128;
        const size_t Slash = Rest.find('/');
        if (Slash != std::string::npos) {
            std::string Cidr = Rest.substr(Slash + 1);
            Rest.erase(Slash);
            std::string C4 = Cidr, C6;
            const size_t Dbl = Cidr.find('/');
            if (Dbl != std::string::npos) {
                C4 = Cidr.substr(0, Dbl);
                C6 = Cidr.substr(Dbl + 1);
            }
            if (!C4.empty() && (!TryStrToInt(C4, Cidr4) || Cidr4 < 0 || Cidr4 > 32)) Bad = true;
            if (!C6.empty() && (!TryStrToInt(C6, Cidr6) || Cidr6 < 0 || Cidr6 > 128)) Bad = true;
        }
        const size_t Colon = Rest.find(':');
        // Name is lowercased and Target keeps its case; with no colon the whole rest is the name
        // and Target is empty.
        Name = LowerAZ(Rest.substr(0, Colon));
        Target = Colon == std::string::npos ? std::string() : Rest.substr(Colon + 1);
    }

    // 1 matches, 0 does not, -1 ends the check with Error.
    int Matches(const std::string& Domain, const std::string& Mechanism, int Depth,
                TSpfResult& Error) {
        // Error is preset to permerror, so every -1 returned without another assignment means
        // permerror.
        Error = spfPermError;
        if (SameTextAZ(Mechanism, "all")) return 1;
        std::string Name, Target;
        int Cidr4 = 32, Cidr6 = 128;
        bool Bad = false;
        if (LowerAZ(Mechanism.substr(0, 4)) == "ip4:" ||
            LowerAZ(Mechanism.substr(0, 4)) == "ip6:") {
            std::string Net = Mechanism.substr(4);
            int Bits = Mechanism[2] == '4' ? 32 : 128;
            const size_t Slash = Net.find('/');
            if (Slash != std::string::npos) {
                if (!TryStrToInt(Net.substr(Slash + 1), Bits) || Bits < 0 ||
                    Bits > (Mechanism[2] == '4' ? 32 : 128))
                    return -1;
                Net.erase(Slash);
            }
            rAddress A;
            // An address text whose family differs from the mechanism's gives permerror. A client
            // of the other family only fails to match, because SamePrefix compares families.
            if (!ParseAddress(Net, A) || (A.Family == AF_INET) != (Mechanism[2] == '4')) return -1;
            return SamePrefix(FIp, A, Bits) ? 1 : 0;
        }
        Split(Mechanism, Name, Target, Cidr4, Cidr6, Bad);
        if (Bad || Target.find('%') != std::string::npos) return -1;
        // a and mx without a target use the domain being checked; include and exists require a
        // target.
        const std::string On = Target.empty() ? Domain : Target;
        if (Name == "include") {
            if (Target.empty() || !Count()) return -1;
            // An include matches only on pass; fail, softfail and neutral do not match; temperror
            // is passed on; none and permerror become permerror.
            switch (CheckHost(Target, Depth + 1)) {
            case spfPass:
                return 1;
            case spfFail:
            case spfSoftFail:
            case spfNeutral:
                return 0;
            case spfTempError:
                Error = spfTempError;
                return -1;
            default:
                return -1;
            }
        }
        if (Name == "a") {
            if (!Count()) return -1;
            return HostMatches(On, Cidr4, Cidr6, Error);
        }
        if (Name == "mx") {
            if (!Count()) return -1;
            const rDnsAnswer Mx = FDns.Lookup(On, dtMX);
            if (Mx.Status == dsFailed) {
                Error = spfTempError;
                return -1;
            }
            // An empty MX answer is a void lookup, and the third void lookup in one check gives
            // permerror.
            if (Mx.Status == dsNone && !Void()) return -1;
            int N = 0;
            for (const std::string& Exchange : Mx.Records) {
                // Exchange lookups are limited to MaxLookups per mx term and are not counted by
                // Count. The first exchange that matches or errs decides the term.
                if (++N > MaxLookups) return -1;
                const int M = HostMatches(Exchange, Cidr4, Cidr6, Error);
                if (M != 0) return M;
            }
            return 0;
        }
        if (Name == "exists") {
            if (Target.empty() || !Count()) return -1;
            const rDnsAnswer A = FDns.Lookup(Target, dtA);
            if (A.Status == dsFailed) {
                Error = spfTempError;
                return -1;
            }
            if (A.Status == dsNone && !Void()) return -1;
            // exists matches when the name has any A record, whatever the address.
            return A.Status == dsFound ? 1 : 0;
        }
        if (Name == "ptr") {
            // Slow and discouraged (RFC 7208 5.5): counted, never taken as a match.
            return Count() ? 0 : -1;
        }
        return -1; // unknown mechanism
    }

    int HostMatches(const std::string& Host, int Cidr4, int Cidr6, TSpfResult& Error) {
        // Looks up A records for an IPv4 client and AAAA records for an IPv6 client, and compares
        // the client address under Cidr4 or Cidr6 respectively.
        const rDnsAnswer A = FDns.Lookup(Host, FIp.Family == AF_INET ? dtA : dtAAAA);
        if (A.Status == dsFailed) {
            Error = spfTempError;
            return -1;
        }
        // Error is set here as well, so a third void lookup always gives permerror whatever Error
        // held before.
        if (A.Status == dsNone && !Void()) {
            Error = spfPermError;
            return -1;
        }
        for (const std::string& Text : A.Records) {
            rAddress Address;
            if (ParseAddress(Text, Address) &&
                SamePrefix(FIp, Address, FIp.Family == AF_INET ? Cidr4 : Cidr6))
                return 1;
        }
        return 0;
    }

    // A lookup that found nothing; more than two of them is an error (RFC 7208 4.6.4).
    bool Void() { return ++FVoid <= MaxVoidLookups; }

    // CheckSpf creates one TSpfCheck per evaluation, so FLookups and FVoid are shared by all
    // nested include and redirect steps of that evaluation only.
    TDnsResolver& FDns;
    rAddress FIp;
    int FLookups = 0;
    int FVoid = 0;
};

// Covers IPv4 0/8, 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16 and 100.64/10, and IPv6 ::1,
// fc00::/7 and fe80::/10. Example: 172.20.x.x has B[1] & 0xF0 == 16 and is private, while
// 172.32.x.x gives 32 and is not.
bool PrivateAddress(const rAddress& A) {
    const unsigned char* B = A.Bytes.data();
    if (A.Family == AF_INET)
        return B[0] == 10 || B[0] == 127 || B[0] == 0 || (B[0] == 172 && (B[1] & 0xF0) == 16) ||
               (B[0] == 192 && B[1] == 168) || (B[0] == 169 && B[1] == 254) ||
               (B[0] == 100 && (B[1] & 0xC0) == 64);
    static const unsigned char Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(B, Loopback, 16) == 0 || (B[0] & 0xFE) == 0xFC ||
           (B[0] == 0xFE && (B[1] & 0xC0) == 0x80);
}

// The value of tag Name in a "tag=value; tag=value" list, trimmed; empty when missing.
std::string TagValue(const std::string& List, const std::string& Name) {
    // Looping while P <= size also reads the item after the last ';'. Tag names are trimmed and
    // compared without regard to case, and the first match wins. Example: "v=DMARC1; p=reject;
    // sp=none" with Name "p" gives "reject".
    size_t P = 0;
    while (P <= List.size()) {
        size_t E = List.find(';', P);
        if (E == std::string::npos) E = List.size();
        const std::string Item = List.substr(P, E - P);
        const size_t Eq = Item.find('=');
        if (Eq != std::string::npos && SameTextAZ(TrimText(Item.substr(0, Eq)), Name))
            return TrimText(Item.substr(Eq + 1));
        P = E + 1;
    }
    return std::string();
}

// Strict needs equal domains; relaxed compares organizational domains, so "mail.example.com"
// aligns with "example.com". An empty domain never aligns.
bool Aligned(const std::string& A, const std::string& B, bool Strict) {
    if (A.empty() || B.empty()) return false;
    return Strict ? A == B : OrganizationalDomain(A) == OrganizationalDomain(B);
}

} // namespace

const char* SpfResultText(TSpfResult R) {
    static const char* const Texts[] = {"none",     "neutral",   "pass",     "fail",
                                        "softfail", "temperror", "permerror"};
    // The result indexes the table directly, so the order of these texts must follow the
    // declaration order of TSpfResult.
    return Texts[R];
}

TSpfResult CheckSpf(TDnsResolver& Dns, const std::string& Ip, const std::string& Domain) {
    rAddress A;
    // An unreadable IP address or an empty domain gives none without any lookup.
    if (!ParseAddress(Ip, A) || Domain.empty()) return spfNone;
    TSpfCheck Check(Dns, A);
    return Check.CheckHost(Domain, 0);
}

std::string ReceivedFromIp(const std::string& Line) {
    std::string Lower = LowerAZ(Line);
    // Only the "from" clause names the sending host; "by" names the provider's own.
    const size_t From = Lower.find("from ");
    if (From == std::string::npos) return std::string();
    size_t By = Lower.find(" by ", From);
    if (By == std::string::npos) By = Lower.size();
    const std::string Clause = Line.substr(From, By - From);
    for (size_t Open = Clause.find('['); Open != std::string::npos;
         Open = Clause.find('[', Open + 1)) {
        const size_t Close = Clause.find(']', Open);
        if (Close == std::string::npos) break;
        std::string Text = Clause.substr(Open + 1, Close - Open - 1);
        if (LowerAZ(Text.substr(0, 5)) == "ipv6:") Text.erase(0, 5);
        rAddress A;
        if (ParseAddress(Text, A)) return PrivateAddress(A) ? std::string() : Text;
    }
    return std::string();
}

// Takes the d= tag after the header colon, removes blanks and tabs left by folding, and lowercases
// it. Example: "DKIM-Signature: v=1; d=Example.COM; s=x" gives "example.com".
std::string DkimDomain(const std::string& Line) {
    const size_t Colon = Line.find(':');
    if (Colon == std::string::npos) return std::string();
    return LowerAZ(RemoveChars(TagValue(Line.substr(Colon + 1), "d"), " \t"));
}

std::string DomainOf(const std::string& Address) {
    const size_t At = Address.rfind('@');
    if (At == std::string::npos) return std::string();
    std::string D = RemoveChars(Address.substr(At + 1), "<> \t");
    while (!D.empty() && D.back() == '.')
        D.pop_back();
    return LowerAZ(D);
}

std::string OrganizationalDomain(const std::string& Domain) {
    std::vector<std::string> Labels;
    size_t P = 0;
    while (P <= Domain.size()) {
        size_t E = Domain.find('.', P);
        if (E == std::string::npos) E = Domain.size();
        Labels.push_back(Domain.substr(P, E - P));
        P = E + 1;
    }
    size_t Keep = 2;
    if (Labels.size() >= 3 && Labels.back().size() == 2 && Labels[Labels.size() - 2].size() <= 3)
        Keep = 3; // co.uk, com.au
    if (Labels.size() <= Keep) return Domain;
    std::string R;
    for (size_t I = Labels.size() - Keep; I < Labels.size(); ++I)
        R += (R.empty() ? "" : ".") + Labels[I];
    return R;
}

// SPF is checked for the envelope sender's domain, falling back to the From domain. Without an IP
// address or a From domain the result is empty.
std::string ForgedSenderReason(TDnsResolver& Dns, const rSenderFacts& Facts) {
    const std::string FromDomain = DomainOf(Facts.From);
    if (Facts.Ip.empty() || FromDomain.empty()) return std::string();
    const std::string MailFromDomain = DomainOf(Facts.MailFrom);
    const std::string SpfDomain = MailFromDomain.empty() ? FromDomain : MailFromDomain;
    const TSpfResult Spf = CheckSpf(Dns, Facts.Ip, SpfDomain);
    // An SPF fail is reported on its own, whatever the DMARC policy says.
    if (Spf == spfFail) return "forged sender: SPF fail for " + SpfDomain;
    // A lookup that failed, or a record this check cannot read through: nothing to tell.
    if (Spf == spfTempError || Spf == spfPermError) return std::string();

    // DMARC: the From domain's policy, or its organizational domain's.
    rDnsAnswer Policy = Dns.Lookup("_dmarc." + FromDomain, dtTXT);
    const std::string Org = OrganizationalDomain(FromDomain);
    // The organizational domain is tried only when the From domain has no record (dsNone); a
    // failed lookup gives no reason.
    if (Policy.Status == dsNone && Org != FromDomain) Policy = Dns.Lookup("_dmarc." + Org, dtTXT);
    if (Policy.Status != dsFound) return std::string();
    std::string Record;
    for (const std::string& T : Policy.Records)
        if (SameTextAZ(TrimText(T).substr(0, 8), "v=DMARC1")) {
            if (!Record.empty()) return std::string(); // more than one: no policy
            Record = T;
        }
    // When no record starts with "v=DMARC1", Record stays empty and p is empty, so nothing is
    // reported. Only p=reject and p=quarantine lead to a reason.
    const std::string P = LowerAZ(TagValue(Record, "p"));
    if (P != "reject" && P != "quarantine") return std::string();
    // A signature of an aligned domain may pass, which only the whole message could show.
    const bool StrictDkim = LowerAZ(TagValue(Record, "adkim")) == "s";
    for (const std::string& D : Facts.DkimDomains)
        if (Aligned(D, FromDomain, StrictDkim)) return std::string();
    const bool StrictSpf = LowerAZ(TagValue(Record, "aspf")) == "s";
    if (Spf == spfPass && Aligned(SpfDomain, FromDomain, StrictSpf)) return std::string();
    // Example: From example.com with p=reject and SPF softfail gives "forged sender: DMARC
    // p=reject for example.com, SPF softfail"; an SPF pass for an unaligned domain adds " not
    // aligned".
    return "forged sender: DMARC p=" + P + " for " + FromDomain + ", SPF " + SpfResultText(Spf) +
           (Spf == spfPass ? " not aligned" : "");
}

// Keys are lowercased names, so case variants share one entry. A timed-out answer is not cached
// and marks the resolver down, so every later call returns a default-constructed answer without
// asking FInner. Beyond 4096 entries, answers are still returned but no longer stored.
rDnsAnswer TSessionResolver::Lookup(const std::string& Name, int Type) {
    if (FDown) return rDnsAnswer{};
    const auto Key = std::make_pair(LowerAZ(Name), Type);
    const auto It = FAnswers.find(Key);
    if (It != FAnswers.end()) return It->second;
    rDnsAnswer A = FInner.Lookup(Name, Type);
    if (A.TimedOut) {
        FDown = true;
        return A;
    }
    // A mailbox of mostly different senders must not grow this without end.
    if (FAnswers.size() < 4096) FAnswers.emplace(Key, A);
    return A;
}
