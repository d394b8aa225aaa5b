// What the stand-in service answers to one request datagram, apart from any socket: the
// UDP part (and tests) hand it datagrams and send back what it returns.
#pragma once

#include <string>
#include <string_view>

#include "service/uServiceConfig.h"
#include "service/uStampAuthority.h"

class TServiceResponder {
public:
    static constexpr size_t MaxDatagram = 512;

    TServiceResponder(const rServiceConfig& Config, const TStampAuthority& Authority);

    // Answers one datagram "number blank request". Returns false for datagrams that get no
    // answer (empty, without a leading number, longer than 512 bytes). LogLine describes
    // the exchange for the -v log; it never holds a code, stamp or secret.
    // Without WantLog the log line is left empty (it costs time at every request).
    bool Answer(std::string_view Datagram, std::string& Reply, std::string& LogLine,
                bool WantLog = true) const;

    // The reply text to a request text (without the number).
    std::string AnswerText(const std::string& Request) const;

    bool IsTrusted(std::string_view Host) const;

private:
    // Each appends its reply text to Reply, which is reused from request to request.
    void AppendAnswer(std::string_view Request, std::string& Reply) const;
    void Authorize(std::string& Reply) const;
    void Stamp(std::string_view Args, std::string& Reply) const;
    void Validate(std::string_view Args, std::string& Reply) const;
    const rServiceConfig& FConfig;
    const TStampAuthority& FAuthority;
};
