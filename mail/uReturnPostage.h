// TReturnPostage: the challenge mail, an HTML page that lists the held message and carries
// the validation link to the service's web page.
#pragma once

#include <string>

class TReturnPostage {
public:
    // The whole page, without line breaks. Subject, Sender and Recipient come from mail and
    // are escaped for HTML; the two addresses are percent-encoded inside the link.
    std::string ComposeChallenge(const std::string& Subject, const std::string& Sender,
                                 const std::string& Recipient, int HoldDays) const;

    // The scheme and host of the validation page (CORVESSA_WEB_ADDRESS), no trailing "/".
    static std::string WebAddress();
    // The validation link for one challenged sender of one recipient.
    static std::string ChallengeLink(const std::string& Sender, const std::string& Recipient);
    // What a challenge quotes of the held message's subject: one line of at most
    // MaxExcerpt bytes (cut on a character boundary, "..." added), so that a challenge
    // never carries a spammer's text onward.
    static constexpr size_t MaxExcerpt = 60;
    static std::string Excerpt(const std::string& Subject);
    // Today's date in the short date format of the user's locale.
    static std::string ShortDateToday();
};
