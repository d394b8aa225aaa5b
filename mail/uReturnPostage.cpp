/*
 * Builds the HTML challenge mail sent to a sender whose address is not yet known. The page lists
 * the held message's recipient, sender, today's date and subject, and carries a link to the
 * validation page. The link is built from the deployment's web address, with both addresses
 * percent-encoded. WebAddress reads the deployment value on every call, and ComposeChallenge calls
 * ChallengeLink and ShortDateToday once per page, so the text depends on when and where it is
 * composed.
 */
#include "mail/uReturnPostage.h"

#include <QDate>
#include <QLocale>

#include "common/uVxUtil.h"
#include "platform/uDeployment.h"

std::string TReturnPostage::WebAddress() {
    std::string A = DeploymentValue("CORVESSA_WEB_ADDRESS");
    while (!A.empty() && A.back() == '/')
        A.pop_back();
    return A;
}

std::string TReturnPostage::ChallengeLink(const std::string& Sender, const std::string& Recipient) {
    return WebAddress() + "/Executables/ChalResp.dll" + "/Go?" +
           "&recipient=" + UrlEncode(Recipient) + "&sender=" + UrlEncode(Sender);
}

std::string TReturnPostage::Excerpt(const std::string& Subject) {
    std::string Line;
    for (char C : Subject)
        Line += static_cast<unsigned char>(C) < ' ' || C == '\x7F' ? ' ' : C;
    Line = TrimText(Line);
    if (Line.size() <= MaxExcerpt) return Line;
    // If byte 60 is a continuation byte, the cut moves back onto that character's lead byte and
    // the whole character is left out. Example: a two-byte character at bytes 59–60 leaves 59
    // bytes plus "...".
    size_t Cut = MaxExcerpt;
    // Back to the first byte of a UTF-8 character.
    while (Cut > 0 && (static_cast<unsigned char>(Line[Cut]) & 0xC0) == 0x80)
        --Cut;
    // Trimming again keeps a cut just after a blank from giving "word ...". The result is at most
    // MaxExcerpt + 3 bytes.
    return TrimText(Line.substr(0, Cut)) + "...";
}

std::string TReturnPostage::ShortDateToday() {
    // The date comes from the clock and locale at composing time, so "Date Received" on the page
    // is the day the challenge is built.
    return QLocale::system().toString(QDate::currentDate(), QLocale::ShortFormat).toStdString();
}

std::string TReturnPostage::ComposeChallenge(const std::string& Subject, const std::string& Sender,
                                             const std::string& Recipient, int HoldDays) const {
    std::string H;
    H += "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">";
    H += "<HTML>  <HEAD>    <TITLE> Corvessa Challenge Response </TITLE>  </HEAD>  <HEAD><B>My "
         "anti-spam software doesn't yet know your address, so it has sent you this email. "
         "</B></HEAD>  <BODY>  <HR><P>Please click the link below, to ensure that the recent "
         "message you sent and all future email is promptly received. <B>You don't have to "
         "resend the email described below</B> and you won't be asked to do this again. ";
    H += "<UL>";
    H += "<LI>To:            " + HtmlEscape(Recipient) + "</LI>";
    H += "<LI>From:          " + HtmlEscape(Sender) + "</LI>";
    H += "<LI>Date Received: " + HtmlEscape(ShortDateToday()) + "</LI>";
    H += "<LI>Subject:       " + HtmlEscape(Subject) + "</LI>";
    H += "</UL>";
    H += "<P>This link to Corvessa asks you to enter some numbers in a box. Spammer's robots "
         "can't do this.";
    // The encoded addresses hold no quote, blank or angle bracket, so the link needs no
    // further escaping inside its attribute.
    H += "<P><NOBR><A href=\"" + ChallengeLink(Sender, Recipient) +
         "\"> click here to validate the email</A></P></NOBR>";
    H += "<P>Thank you for helping me to keep spam out of my computer and I look forward to "
         "reading your email. This software really works for me.";
    // HoldDays is printed as given.
    H += "<P><B>The message referenced above will be saved for " + std::to_string(HoldDays) +
         " days pending verification.</B></P> </HTML>";
    return H;
}
