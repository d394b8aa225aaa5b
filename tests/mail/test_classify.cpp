// The pure rules of the classification, as tables.
#include <gtest/gtest.h>

#include "mail/uClassify.h"

namespace {

struct rPair {
    std::string In, Out;
};

// The header name matches in any letter case, an address in angle brackets is preferred to a
// display name, and surrounding spaces or a trailing comment are dropped while the address keeps
// its own letter case; a doubled bracket pair still gives the bare address.
TEST(Classify, FromAddress) {
    const rPair Cases[] = {
        {"From: ann@host.org", "ann@host.org"},
        {"From: \"Ann Smith\" <Ann@Host.org>", "Ann@Host.org"},
        {"FROM:   <ann@host.org>  ", "ann@host.org"},
        {"From: ann@host.org (Ann Smith)", "ann@host.org"},
        {"From: Ann <ann@host.org", "ann@host.org"},           // no closing bracket
        {"From: <a n@host.org>", ""},                          // first word has no at sign
        {"From: Ann Smith", ""},                               // no address
        {"From:", ""},                                         //
        {"From: Mailer <<bounce@isp.net>>", "bounce@isp.net"}, // brackets removed
    };
    for (const auto& C : Cases)
        EXPECT_EQ(FromAddress(C.In), C.Out) << C.In;
}

// An address is found anywhere in a bounce report line, bare, bracketed, after "rfc822;" or after
// "=".
TEST(Classify, BounceLineAddress) {
    const rPair Cases[] = {
        {"   <chal@far.org>: unknown user", "chal@far.org"},
        {"chal@far.org", "chal@far.org"},
        {"Final-Recipient: rfc822; chal@far.org", "chal@far.org"},
        {"to <chal@far.org>, after 3 tries", "chal@far.org"},
        {"no address here", ""},
        {"x=<chal@far.org>", "chal@far.org"},
        // Sixty characters from the word's start: a longer word is cut there.
        {" " + std::string(55, 'a') + "@far.org", std::string(55, 'a') + "@far"},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(BounceLineAddress(C.In), C.Out) << C.In;
}

// The address is lowercased and its trailing space trimmed; an empty header value gives an empty
// result.
TEST(Classify, FailedRecipient) {
    EXPECT_EQ(FailedRecipient("x-Failed-Recipients: CHAL@Far.org "), "chal@far.org");
    EXPECT_EQ(FailedRecipient("x-Failed-Recipients:"), "");
}

// A sender and subject, and whether IsBounceMessage must call that pair a bounce.
struct rBounce {
    std::string Sender, Subject;
    bool Bounce;
};

// Delivery-failure subjects match in any case but only from the start, so "Re: Mail Delivery
// Failed" fails. A postmaster or mailer-daemon sender counts whatever the subject, but not with an
// empty one. "failure notice" counts only from mailbounce, and "post@" is not taken as postmaster.
// A sender without an at sign, or none at all, never counts.
TEST(Classify, BounceRules) {
    const rBounce Cases[] = {
        {"a@b.org", "Mail Delivery Failed: returning message", true},
        {"a@b.org", "mail delivery failure", true},
        {"a@b.org", "Message Delivery Failure - x", true},
        {"a@b.org", "[corvessa] test recruitment", true},
        {"a@b.org", "[Corvessa] Test Recruitment again", false}, // whole text only
        {"a@b.org", "Delivery Status Notification (Failure)", true},
        {"a@b.org", "Returned Mail: See transcript for details", true},
        {"POSTMASTER@isp.net", "Undeliverable", true},
        {"mailer-daemon@isp.net", "anything", true},
        {"mailbounce@isp.net", "failure notice", true},
        {"mailbounce@isp.net", "hello", false},
        {"a@b.org", "failure notice", false},
        {"a@b.org", "Mail", false}, // shorter than any bounce subject
        {"a@b.org", "Re: Mail Delivery Failed", false},
        {"post@isp.net", "Hello", false},
        {"NOADDRESS", "Mail Delivery Failed", false},
        {"", "Mail Delivery Failed", false},
        {"mailer-daemon@isp.net", "", false}, // no subject: not known as a bounce
    };
    for (const auto& C : Cases)
        EXPECT_EQ(IsBounceMessage(C.Sender, C.Subject), C.Bounce) << C.Sender << " / " << C.Subject;
}

// Expected[H][R] picks the R-th letter of row H; for example, Expected[1][2] is 'a'. Handling
// choices 0 to 2 give 'B' for responses 0 and 1 and 'a' for response 2; choices 3 and 4 give 'B'
// for every response.
TEST(Classify, NewSenderCategory) {
    // Rows: message-handling choice 0..4; columns: automatic response choice 0..2.
    const char* Expected[5] = {"BaA", "BaA", "BaA", "BBB", "BBB"};
    for (int H = 0; H < 5; ++H)
        for (int R = 0; R < 3; ++R)
            EXPECT_EQ(NewSenderCategoryOf(H, R), Expected[H][R]) << H << "," << R;
}

// The entry address is the trimmed text of the first bracket pair, and empty brackets or no
// brackets give "". The stamp comment is the first parenthesised text, and an unclosed one runs to
// the end of the line.
TEST(Classify, EntryAddressAndStampComment) {
    EXPECT_EQ(ChallengeEntryAddress("<ann@host> Subject <x>"), "ann@host");
    EXPECT_EQ(ChallengeEntryAddress("< ann@host >"), "ann@host");
    EXPECT_EQ(ChallengeEntryAddress("<>Subject"), "");
    EXPECT_EQ(ChallengeEntryAddress("Display Name"), "");
    EXPECT_EQ(StampComment("x-CORVESSA: tok:host (Family) (x)"), "Family");
    EXPECT_EQ(StampComment("x-CORVESSA: tok:host"), "");
    EXPECT_EQ(StampComment("x-CORVESSA: tok:host (open"), "open");
}

// One subject line and the state before it (the questionable flag and the stamp comment). It also
// holds the message's category letter, whether a separate marker header is wanted instead of a
// changed subject, and the expected output.
struct rMarkCase {
    std::string Line;
    bool Questionable;
    std::string Comment;
    char Category;
    bool AddHeader;
    std::string Out;
};

// Old bracket marks are removed but their spaces stay, so "[G] Hello" becomes "[G]  Hello" with
// two spaces. Questionable shows [Q] whatever the category, and a stamp comment replaces G but not
// C. With AddHeader the subject is left alone and an x-QRVMarker line goes before it, ending in a
// space except for [Q].
TEST(Classify, SubjectMarks) {
    const rMarkCase Cases[] = {
        {"Subject: Hello", false, "", 'G', false, "Subject: [G] Hello"},
        {"Subject: [G] Hello", false, "", 'G', false, "Subject: [G]  Hello"},
        {"Subject: [B] [Q] Hi [W]", false, "", 'W', false, "Subject: [W]   Hi "},
        {"Subject: Hello", true, "", 'B', false, "Subject: [Q] Hello"},
        {"Subject: Hello", false, "Family", 'G', false, "Subject: [Family] Hello"},
        {"Subject: [Family] Hello", false, "Family", 'G', false, "Subject: [Family]  Hello"},
        {"Subject: Hello", false, "Family", 'C', false, "Subject: [C] Hello"},
        {"Subject:", false, "", 'I', false, "Subject: [I] "},
        {"Subject: Hello", true, "", 'B', true, "x-QRVMarker: [Q]\r\nSubject: Hello"},
        {"Subject: Hello", false, "", 'W', true, "x-QRVMarker: [W] \r\nSubject: Hello"},
        {"Subject: Hello", false, "Family", 'G', true, "x-QRVMarker: [Family] \r\nSubject: Hello"},
    };
    for (const auto& C : Cases) {
        // Each row starts from a fresh state, so no flag or comment carries over from the row
        // before.
        rRetrMarkState S;
        S.Questionable = C.Questionable;
        S.Comment = C.Comment;
        EXPECT_EQ(MarkSubjectLine(C.Line, S, C.Category, C.AddHeader), C.Out) << C.Line;
    }
}

// The reply holds a status line, the stamp header, other headers, a blank line and the body. Only
// the header Subject is marked; the body's own "Subject:" line and the bare LF are passed through
// unchanged.
TEST(Classify, RetrBlock) {
    const std::string Reply = "+OK 120 octets\r\nx-CORVESSA: tok:host (Family)\r\nFrom: a@b\r\n"
                              "Subject: Hi\r\n\r\nSubject: body line\nbare LF stays\r\n.";
    rRetrMarkState S;
    bool Body = false;
    // The stamp's comment (Family), seen earlier in the same block, becomes the Subject mark.
    EXPECT_EQ(MarkRetrBlock(Reply, S, 1, 'G', false, Body),
              "+OK 120 octets\r\nx-CORVESSA: tok:host (Family)\r\nFrom: a@b\r\n"
              "Subject: [Family] Hi\r\n\r\nSubject: body line\nbare LF stays\r\n.");
    // Body is set once the blank line ending the headers has passed.
    EXPECT_TRUE(Body);
    // A stamp header on a held message makes it questionable.
    S = {};
    EXPECT_NE(MarkRetrBlock(Reply, S, 0, 'B', false, Body).find("\r\nSubject: [Q] Hi\r\n"),
              std::string::npos);
    // Headers split over two blocks: what the first said holds for the second.
    S = {};
    // This block ends inside a header, so nothing is marked and Body stays false; S keeps the
    // stamp for the next call.
    EXPECT_EQ(MarkRetrBlock("+OK\r\nx-CORVESSA: tok:h", S, 0, 'B', false, Body),
              "+OK\r\nx-CORVESSA: tok:h");
    EXPECT_FALSE(Body);
    // The stamp from the first block makes this Subject questionable, and AddHeader puts the [Q]
    // marker line before it.
    EXPECT_EQ(MarkRetrBlock("Subject: Hi\r\n\r\nbody", S, 0, 'B', true, Body),
              "x-QRVMarker: [Q]\r\nSubject: Hi\r\n\r\nbody");
    EXPECT_TRUE(Body);
    // An unanalysed record has no category to show.
    S = {};
    // A '\0' category leaves the Subject line untouched.
    EXPECT_EQ(MarkRetrBlock("+OK\r\nSubject: Hi", S, 1, '\0', false, Body), "+OK\r\nSubject: Hi");
}

// A header name counts only at the start of the line, in any case. The reason quotes just the
// value's first word, cut at a space or ';'. Precedence values are lowercased, a control character
// or an empty value shows as '?', and a long List- name is cut to 40 characters, "List-" plus 35.
// Auto-Submitted "no" in any case, names merely beginning with "List", and a local part only
// starting with mailer-daemon give "".
TEST(Classify, HeadersOfMailNoPersonWaitsOn) {
    const rPair Cases[] = {
        {"Auto-Submitted: auto-replied", "automatic mail: Auto-Submitted auto-replied"},
        {"auto-submitted:auto-generated; owner-email=\"x@y\"",
         "automatic mail: Auto-Submitted auto-generated"},
        {"Auto-Submitted: auto-notified (vacation)",
         "automatic mail: Auto-Submitted auto-notified"},
        {"Auto-Submitted: No", ""},
        {"Auto-Submitted: no (a person wrote this)", ""},
        {"Auto-Submitted:", "automatic mail: Auto-Submitted ?"},
        {"List-Id: Friends <friends.lists.example.org>", "list mail: List-Id"},
        {"List-Unsubscribe: <mailto:leave@lists.example.org>", "list mail: List-Unsubscribe"},
        {"LIST-POST: <mailto:all@lists.example.org>", "list mail: LIST-POST"},
        {"List-Archive: <https://lists.example.org/archive>", "list mail: List-Archive"},
        {"List-: odd", ""},
        {"List-" + std::string(100, 'X') + ": long", "list mail: List-" + std::string(35, 'X')},
        {"Auto-Submitted: auto\x1F"
         "fancy",
         "automatic mail: Auto-Submitted auto?fancy"},
        {"Listening: jazz", ""},
        {"Precedence: bulk", "bulk mail: Precedence bulk"},
        {"Precedence: JUNK", "bulk mail: Precedence junk"},
        {"Precedence:list", "bulk mail: Precedence list"},
        {"Precedence: first-class", ""},
        {"X-Auto-Response-Suppress: All", "automatic mail: X-Auto-Response-Suppress"},
        {"Return-Path: <>", "bounce: empty Return-Path"},
        {"Return-Path: < >", "bounce: empty Return-Path"},
        {"Return-Path: <MAILER-DAEMON@mx.example.org>", "bounce: Return-Path MAILER-DAEMON"},
        {"Return-Path: <ann@example.org>", ""},
        {"Return-Path: <mailer-daemon-fan@example.org>", ""},
        {"Subject: List-Id: not a header name", ""},
        {"From: list-owner@example.org", ""},
        {"no colon at all", ""},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(NoAnswerReason(C.In), C.Out) << C.In;
}

} // namespace
