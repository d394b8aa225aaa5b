// Whether a sender's domain says a message is forged: SPF (RFC 7208) on the address of the
// host that handed the message to the provider, and DMARC alignment (RFC 7489) of the From
// domain. Only the lookups go out, through TDnsResolver; everything else is pure, and any
// answer that cannot be had counts as "cannot tell", never as forged.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/uDnsResolver.h"

enum TSpfResult { spfNone, spfNeutral, spfPass, spfFail, spfSoftFail, spfTempError, spfPermError };

const char* SpfResultText(TSpfResult R);

// check_host() of RFC 7208 for the IPv4 or IPv6 address Ip, Domain and the envelope sender.
// At most ten lookups that count (include, a, mx, ptr, exists, redirect); macros are not
// expanded (a record that uses them gives permerror).
TSpfResult CheckSpf(TDnsResolver& Dns, const std::string& Ip, const std::string& Domain);

// The address of the sending host a Received header names in its "from" clause ("[192.0.2.1]"
// or "[IPv6:2001:db8::1]"), or empty when it names none or a private, loopback or link-local
// one (a hop inside the provider).
std::string ReceivedFromIp(const std::string& Line);
// The d= domain of a DKIM-Signature header, lower-cased, or empty.
std::string DkimDomain(const std::string& Line);
// The domain of an address (after the last "@", without ">"), lower-cased.
std::string DomainOf(const std::string& Address);
// The organizational domain: the last two labels (three when the last two are short
// country-code second levels such as "co.uk").
std::string OrganizationalDomain(const std::string& Domain);

struct rSenderFacts {
    std::string Ip;                       // of the host that handed the message over
    std::string MailFrom;                 // Return-Path address, or empty
    std::string From;                     // From address
    std::vector<std::string> DkimDomains; // d= of each DKIM-Signature
};

// The lookups of one mail check: each name and type is asked once, and once the server has
// not answered in time it is not asked again (every later lookup cannot tell), so a server
// that is down costs a check one timeout, not one per message.
class TSessionResolver : public TDnsResolver {
public:
    explicit TSessionResolver(TDnsResolver& Inner) : FInner(Inner) {}
    rDnsAnswer Lookup(const std::string& Name, int Type) override;
    bool ServerDown() const { return FDown; }
    const TDnsResolver* Inner() const { return &FInner; }

private:
    TDnsResolver& FInner;
    std::map<std::pair<std::string, int>, rDnsAnswer> FAnswers;
    bool FDown = false;
};

// Empty when nothing says the message is forged (or nothing can be told); otherwise why.
std::string ForgedSenderReason(TDnsResolver& Dns, const rSenderFacts& Facts);
