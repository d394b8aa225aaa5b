// What the service answers to one request datagram, apart from any socket: the UDP part
// (and tests) hand it datagrams with their source address and send back what it returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/uServiceConfig.h"
#include "service/uServiceStore.h"
#include "service/uStampAuthority.h"

// Kinds of request and what came of one, as the log and the counters name them.
enum TRequestKind { rkPortTest, rkAuthorize, rkStamp, rkValidate, rkTrust, rkCount };
enum TOutcome { ocOk, ocRefused, ocDropped, ocCount };
const char* RequestKindName(TRequestKind Kind);
const char* OutcomeName(TOutcome Outcome);

class TServiceResponder {
public:
    static constexpr size_t MaxDatagram = 512;

    TServiceResponder(const rServiceConfig& Config, TStampAuthority& Authority,
                      TServiceStore& Store);

    // Answers one datagram "number blank request" from Source (the sender's address).
    // Returns false for datagrams that get no answer (empty, without a leading number,
    // longer than 512 bytes, or needing a store that cannot be reached). LogLine describes
    // the exchange for the -v log; it never holds a code, stamp or secret. Without WantLog
    // the log line is left empty (it costs time at every request).
    // Counted, when given, is the sum of the counter PlanAddition named for this datagram,
    // already added.
    bool Answer(std::string_view Datagram, std::string_view Source, std::string& Reply,
                std::string& LogLine, bool WantLog = true, const std::int64_t* Counted = nullptr);

    // The counter that answering Datagram will add to, if any, so that the counters of many
    // datagrams are fetched in one exchange with the store (AddAll).
    bool PlanAddition(std::string_view Datagram, std::string_view Source, rAddition& Out);
    TServiceStore& Store() { return FStore; }

    // The reply text to a request text (without the number); "" when it gets none.
    std::string AnswerText(const std::string& Request, const std::string& Source = "127.0.0.1");

    bool IsTrusted(std::string_view Host) const;

    // What the last Answer was and came to, and why a refusal was one ("" otherwise).
    TRequestKind LastKind() const { return FKind; }
    TOutcome LastOutcome() const { return FOutcome; }
    const char* LastReason() const { return FReason; }

    // Reads the secret's generation from the store (start, timer, a token that failed).
    void RefreshGeneration();

private:
    // Each appends its reply text to Reply, which is reused from request to request.
    void AppendAnswer(std::string_view Request, std::string_view Source, std::string& Reply);
    void Authorize(std::string_view Source, std::string& Reply);
    void Stamp(std::string_view Args, std::string_view Source, std::string& Reply);
    // The recipients of a stamp request that gets a stamp if the limit allows; otherwise
    // the refusal in Reply (when given).
    bool StampRecipients(std::string_view Args, std::vector<std::string>& Recipients,
                         std::string* Reply);
    void Validate(std::string_view Args, std::string& Reply);
    void Refuse(const char* Reason) {
        FOutcome = ocRefused;
        FReason = Reason;
    }
    std::string DayKey(const char* What, std::string_view Source) const;
    const rServiceConfig& FConfig;
    TStampAuthority& FAuthority;
    TServiceStore& FStore;
    TRequestKind FKind = rkTrust;
    TOutcome FOutcome = ocOk;
    const char* FReason = "";
    std::int64_t FLastRefresh = 0;
    const std::int64_t* FCounted = nullptr;
};
