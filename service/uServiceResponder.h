// What the stand-in service answers to one request datagram, apart from any socket: the
// UDP part (and tests) hand it datagrams and send back what it returns.
#pragma once

#include <string>

#include "uServiceConfig.h"
#include "uStampAuthority.h"

class TServiceResponder {
public:
    static constexpr size_t MaxDatagram = 512;

    TServiceResponder(const rServiceConfig& Config, const TStampAuthority& Authority);

    // Answers one datagram "number blank request". Returns false for datagrams that get no
    // answer (empty, without a leading number, longer than 512 bytes). LogLine describes
    // the exchange for the -v log; it never holds a code, stamp or secret.
    // Without WantLog the log line is left empty (it costs time at every request).
    bool Answer(const std::string& Datagram, std::string& Reply, std::string& LogLine,
                bool WantLog = true) const;

    // The reply text to a request text (without the number).
    std::string AnswerText(const std::string& Request) const;

    bool IsTrusted(const std::string& Host) const;

private:
    std::string Authorize() const;
    std::string Stamp(const std::string& Args) const;
    std::string Validate(const std::string& Args) const;
    const rServiceConfig& FConfig;
    const TStampAuthority& FAuthority;
};
