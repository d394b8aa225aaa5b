// The IMAP wire: responses in the shapes real servers send (the RFC examples, dovecot,
// Gmail, Outlook), each read whole, byte by byte and cut at every position, which must all
// give the same parse; broken streams that must end in a clear error; and the command queue
// against scripted server replies.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mail/uImapWire.h"

namespace {

// Builds an IMAP literal: the octet count in braces, CRLF, then the octets unchanged. For example,
// Lit("abc") gives "{3}\r\nabc" and Lit("") gives "{0}\r\n". The count is size(), so it counts
// bytes: a two-byte UTF-8 letter counts 2.
std::string Lit(const std::string& Octets) {
    return "{" + std::to_string(Octets.size()) + "}\r\n" + Octets;
}

// Everything a run of the parser yields: the responses it handed out, then its error text, which
// is empty if there was none. The defaulted == compares both field by field, so two runs that
// differ anywhere are unequal.
struct rParse {
    std::vector<rImapResponse> Responses;
    std::string Error;
    bool operator==(const rParse&) const = default;
};

// Feeds Bytes in the pieces that start at the given offsets.
rParse Parse(const std::string& Bytes, const std::vector<size_t>& Cuts, rImapLimits Limits) {
    // All pieces are fed before any response is drained, so the parser must hold partial input
    // across Feed calls. Cuts must be ascending and no larger than Bytes.size(). For example, 5
    // bytes with Cuts {2,4} are fed as [0,2), [2,4) and [4,5); empty Cuts feed everything at once.
    TImapParser P(Limits);
    size_t From = 0;
    for (size_t Cut : Cuts) {
        // substr takes a position and a count, so the piece's length is the distance from the
        // previous cut.
        P.Feed(std::string_view(Bytes).substr(From, Cut - From));
        From = Cut;
    }
    // The tail after the last cut is fed here. With no cuts this is the whole input.
    P.Feed(std::string_view(Bytes).substr(From));
    rParse R;
    rImapResponse Resp;
    // Next is called until it returns false, which ends the drain both when nothing complete is
    // left and after an error. Resp is reused, and each push_back stores a copy of it.
    while (P.Next(Resp))
        R.Responses.push_back(Resp);
    // The error is read after the drain, so the responses parsed before a fault are kept beside
    // it.
    R.Error = P.Error();
    return R;
}

// The parse of Bytes in one piece, after checking that byte by byte and every cut in two
// give the same.
rParse ParseEveryWay(const std::string& Bytes, rImapLimits Limits = {}) {
    // The one-piece parse is the reference that every other way of feeding must match exactly.
    const rParse Whole = Parse(Bytes, {}, Limits);
    // The offsets 1..size-1 feed one byte per piece. For input of 0 or 1 bytes the list is empty
    // and that run is just the whole parse again.
    std::vector<size_t> Each;
    for (size_t I = 1; I < Bytes.size(); ++I)
        Each.push_back(I);
    EXPECT_EQ(Parse(Bytes, Each, Limits), Whole) << "byte by byte: " << Bytes;
    for (size_t I = 1; I < Bytes.size(); ++I) {
        const rParse Cut = Parse(Bytes, {I}, Limits);
        EXPECT_EQ(Cut, Whole) << "cut at " << I << ": " << Bytes;
        // The loop stops at the first split that disagrees, so a fault reports one cut instead of
        // hundreds.
        if (!(Cut == Whole)) break;
    }
    // The whole parse is returned even if a split disagreed, so the caller's own checks still run.
    return Whole;
}

// Collects each value's Text in order, so atom, string and number arguments can be compared with a
// plain list of strings.
std::vector<std::string> Texts(const std::vector<rImapValue>& Values) {
    std::vector<std::string> R;
    for (const auto& V : Values)
        R.push_back(V.Text);
    return R;
}

using S = std::vector<std::string>;

// Name labels the case through SCOPED_TRACE. Check receives the responses of the one-piece parse
// once every way of feeding has agreed with it.
struct rCase {
    const char* Name;
    std::string Bytes;
    std::function<void(const std::vector<rImapResponse>&)> Check;
};

// The header holds text that only looks like syntax: a parenthesised phrase and a "{5}"
// announcement at a line's end. Inside a literal, both must come back as raw bytes.
const std::string Header = "Return-Path: <ann@far.org>\r\nFrom: Ann <ann@far.org>\r\n"
                           "Subject: (not a list) {5}\r\n\r\n";

// Each case must parse with no error whole, byte by byte and at every single cut before its Check
// runs.
TEST(ImapParser, ServerResponses) {
    const rCase Cases[] = {
        {"dovecot greeting with capabilities",
         "* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ "
         "STARTTLS AUTH=PLAIN] Dovecot (Debian) ready.\r\n",
         [](const auto& R) {
             // An ASSERT inside the lambda returns only from the lambda. A wrong count skips the
             // rest of that case's checks, and the loop goes on to the next case.
             ASSERT_EQ(R.size(), 1u);
             EXPECT_EQ(R[0].Kind, rImapResponse::rkUntagged);
             EXPECT_EQ(R[0].Status, rImapResponse::isOk);
             // A bracketed response code is split: Code is its first word, CodeArgs are the
             // remaining values, and Text is what follows the ']'.
             EXPECT_EQ(R[0].Code, "CAPABILITY");
             EXPECT_EQ(Texts(R[0].CodeArgs),
                       (S{"IMAP4rev1", "SASL-IR", "LOGIN-REFERRALS", "ID", "ENABLE", "IDLE",
                          "LITERAL+", "STARTTLS", "AUTH=PLAIN"}));
             EXPECT_EQ(R[0].Text, "Dovecot (Debian) ready.");
         }},
        {"SELECT INBOX as dovecot answers it",
         "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
         "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] Flags "
         "permitted.\r\n* 3 EXISTS\r\n* 0 RECENT\r\n"
         "* OK [UIDVALIDITY 1700000000] UIDs valid\r\n* OK [UIDNEXT 4] Predicted next UID\r\n"
         "* OK [HIGHESTMODSEQ 5] Highest\r\n"
         "C2 OK [READ-WRITE] Select completed (0.001 + 0.000 secs).\r\n",
         [](const auto& R) {
             // Seven untagged responses and the tagged completion.
             ASSERT_EQ(R.size(), 8u);
             // An untagged response without a leading number puts its keyword in Name and its
             // arguments in Data. The parenthesised flag list is a single value whose Items are
             // the flags.
             EXPECT_EQ(R[0].Name, "FLAGS");
             ASSERT_EQ(R[0].Data.size(), 1u);
             EXPECT_EQ(Texts(R[0].Data[0].Items),
                       (S{"\\Answered", "\\Flagged", "\\Deleted", "\\Seen", "\\Draft"}));
             EXPECT_EQ(R[1].Code, "PERMANENTFLAGS");
             ASSERT_EQ(R[1].CodeArgs.size(), 1u);
             // The C++ "\\*" is a backslash followed by a star on the wire. It is kept as the text
             // of an atom.
             EXPECT_EQ(R[1].CodeArgs[0].Items.back().Text, "\\*");
             EXPECT_EQ(R[1].Text, "Flags permitted.");
             // A number before the keyword sets HasNumber and Number, and leaves Data empty
             // because nothing follows EXISTS.
             EXPECT_TRUE(R[2].HasNumber);
             EXPECT_EQ(R[2].Number, 3u);
             EXPECT_EQ(R[2].Name, "EXISTS");
             EXPECT_TRUE(R[2].Data.empty());
             EXPECT_EQ(R[3].Name, "RECENT");
             // CodeNumber() reads the first code argument as a number.
             EXPECT_EQ(R[4].CodeNumber(), 1700000000u);
             EXPECT_EQ(R[5].CodeNumber(), 4u);
             EXPECT_EQ(R[6].Code, "HIGHESTMODSEQ");
             EXPECT_EQ(R[7].Kind, rImapResponse::rkTagged);
             EXPECT_EQ(R[7].Tag, "C2");
             EXPECT_EQ(R[7].Status, rImapResponse::isOk);
             EXPECT_EQ(R[7].Code, "READ-WRITE");
             // A code with no arguments, such as READ-WRITE, leaves CodeArgs empty.
             EXPECT_TRUE(R[7].CodeArgs.empty());
             // The text after the code is kept as it stands, parentheses and plus signs included.
             // It is not parsed as data.
             EXPECT_EQ(R[7].Text, "Select completed (0.001 + 0.000 secs).");
         }},
        {"the agent's header fetch, the header a literal",
         "* 1 FETCH (UID 7 RFC822.SIZE 4286 FLAGS (\\Seen $Junk) INTERNALDATE "
         "\"14-Nov-2023 22:13:20 +0000\" BODY[HEADER] " +
             Lit(Header) +
             ")\r\n* 2 FETCH (UID 9 RFC822.SIZE 12 FLAGS () INTERNALDATE \" "
             "7-Jul-2023 10:00:00 +0200\" BODY[HEADER] " +
             Lit("") + ")\r\nC3 OK Fetch completed.\r\n",
         [](const auto& R) {
             ASSERT_EQ(R.size(), 3u);
             // ReadFetch turns a FETCH response's item list into typed fields. It gives an empty
             // result when the items are malformed, as FetchThatIsNotWellFormed shows.
             const auto F = ReadFetch(R[0]);
             ASSERT_TRUE(F);
             EXPECT_EQ(F->Sequence, 1u);
             EXPECT_EQ(F->Uid, 7u);
             EXPECT_EQ(F->Size, 4286u);
             EXPECT_EQ(F->Flags, (S{"\\Seen", "$Junk"}));
             EXPECT_EQ(F->InternalDate, "14-Nov-2023 22:13:20 +0000");
             EXPECT_EQ(ImapDateTime(*F->InternalDate), 1700000000);
             // The literal's bytes come back verbatim, including the "{5}" at a line's end and the
             // closing blank line.
             EXPECT_EQ(F->Header, Header);
             // There is no X-GM-MSGID item, so the field stays empty rather than zero.
             EXPECT_FALSE(F->GmailMessageId);
             const auto G = ReadFetch(R[1]);
             ASSERT_TRUE(G);
             EXPECT_EQ(G->Uid, 9u);
             // "FLAGS ()" yields an empty flag list, not a missing one.
             EXPECT_EQ(G->Flags, S{});
             // The "{0}" literal yields an empty header. It does not yield a parse failure.
             EXPECT_EQ(G->Header, "");
             // Here the day is one digit padded with a space, inside the quotes, and it must still
             // read.
             EXPECT_EQ(ImapDateTime(*G->InternalDate), 1688716800);
             EXPECT_EQ(R[2].Tag, "C3");
         }},
        {"sections and partials with spaces, a binary literal",
         "* 4 FETCH (BODY[HEADER.FIELDS (FROM SUBJECT)] " + Lit("From: a@b\r\n\r\n") +
             " BINARY[1]<0> ~" + Lit(std::string("\0\x01\xff)", 4)) + " BODY[]<10> NIL)\r\n",
         [](const auto& R) {
             ASSERT_EQ(R.size(), 1u);
             // The key is written in lowercase while the server wrote uppercase, so the lookup
             // ignores letter case. The space and parentheses inside the brackets belong to the
             // item name; they do not open a list.
             const rImapValue* Fields = FetchItem(R[0], "body[header.fields (from subject)]");
             ASSERT_TRUE(Fields);
             EXPECT_EQ(Fields->Text, "From: a@b\r\n\r\n");
             // Literal records that the value arrived as a literal rather than as a quoted string.
             EXPECT_TRUE(Fields->Literal);
             // The "<0>" partial suffix is part of the item name. The "~{n}" binary literal
             // carries NUL, 0x01, 0xFF and ')' bytes that are taken raw.
             const rImapValue* Binary = FetchItem(R[0], "BINARY[1]<0>");
             ASSERT_TRUE(Binary);
             EXPECT_EQ(Binary->Text, std::string("\0\x01\xff)", 4));
             const rImapValue* Partial = FetchItem(R[0], "BODY[]<10>");
             ASSERT_TRUE(Partial);
             // NIL in place of a body is its own kind, not an empty string.
             EXPECT_EQ(Partial->Kind, rImapValue::vkNil);
         }},
        {"the RFC's ENVELOPE",
         "* 12 FETCH (FLAGS (\\Seen) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
         "RFC822.SIZE 4286 ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 -0700 (PDT)\" "
         "\"IMAP4rev1 WG mtg summary and minutes\" "
         "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) "
         "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) "
         "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) "
         "((NIL NIL \"imap\" \"cac.washington.edu\")) "
         "((NIL NIL \"minutes\" \"CNRI.Reston.VA.US\")"
         "(\"John Klensin\" NIL \"KLENSIN\" \"MIT.EDU\")) NIL NIL "
         "\"<B27397-0100000@cac.washington.edu>\") "
         "BODY (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 3028 92))\r\n",
         [](const auto& R) {
             ASSERT_EQ(R.size(), 1u);
             const auto F = ReadFetch(R[0]);
             ASSERT_TRUE(F);
             EXPECT_EQ(ImapDateTime(*F->InternalDate), 837596665);
             ASSERT_TRUE(F->Envelope);
             // The decoded envelope is read from the ENVELOPE list's positional fields.
             const rImapEnvelope& E = *F->Envelope;
             EXPECT_EQ(E.Subject, "IMAP4rev1 WG mtg summary and minutes");
             // Each address has four parts, name, route, mailbox and host, and NIL turns into an
             // empty string.
             EXPECT_EQ(E.From, (std::vector<rImapAddress>{
                                   {"Terry Gray", "", "gray", "cac.washington.edu"}}));
             // A list holding two address lists yields two addresses.
             ASSERT_EQ(E.Cc.size(), 2u);
             EXPECT_EQ(E.Cc[1].Name, "John Klensin");
             EXPECT_EQ(E.Cc[1].Host, "MIT.EDU");
             // NIL in place of an address list gives an empty vector.
             EXPECT_TRUE(E.Bcc.empty());
             EXPECT_EQ(E.MessageId, "<B27397-0100000@cac.washington.edu>");
             ASSERT_TRUE(F->EnvelopeTree);
             // EnvelopeTree keeps the undecoded ten-item list beside the decoded fields.
             EXPECT_EQ(F->EnvelopeTree->Items.size(), 10u);
             const rImapValue* Body = FetchItem(R[0], "BODY");
             ASSERT_TRUE(Body);
             // In the body structure, index 6 is the number after the "7BIT" string, counting from
             // "TEXT" at 0.
             EXPECT_EQ(Body->Items[6].Number, 3028u);
         }},
        {"Gmail's message id, thread id and labels",
         "* 1 FETCH (X-GM-MSGID 1278455344230334865 UID 31 FLAGS ())\r\n"
         "* 2 FETCH (X-GM-THRID 1266894439832287888 X-GM-LABELS (\"\\\\Inbox\" \"\\\\Sent\" "
         "Important \"Muy Importante\") UID 4)\r\n",
         [](const auto& R) {
             ASSERT_EQ(R.size(), 2u);
             const auto F = ReadFetch(R[0]);
             ASSERT_TRUE(F);
             // The message id is wider than 32 bits, so it needs the 64-bit number reading.
             EXPECT_EQ(F->GmailMessageId, 1278455344230334865u);
             EXPECT_EQ(F->Uid, 31u);
             // Labels mix quoted strings with escaped backslashes and bare atoms. Each label gives
             // one text, with its escapes undone.
             const rImapValue* Labels = FetchItem(R[1], "X-GM-LABELS");
             ASSERT_TRUE(Labels);
             EXPECT_EQ(Texts(Labels->Items),
                       (S{"\\Inbox", "\\Sent", "Important", "Muy Importante"}));
         }},
        {"throttling and refusals with their codes",
         "C7 NO [THROTTLED] Request is throttled. Suggested Backoff Time: 92415 "
         "milliseconds\r\nC8 NO [TRYCREATE] Mailbox doesn't exist: Held\r\n"
         "C9 NO [OVERQUOTA] Quota exceeded (mailbox for user is full)\r\n"
         "C10 BAD Error in IMAP command UID: Invalid arguments.\r\n",
         [](const auto& R) {
             ASSERT_EQ(R.size(), 4u);
             EXPECT_EQ(R[0].Status, rImapResponse::isNo);
             EXPECT_EQ(R[0].Code, "THROTTLED");
             // The text after the code is kept whole, including its colon and numbers.
             EXPECT_EQ(R[0].Text, "Request is throttled. Suggested Backoff Time: 92415 "
                                  "milliseconds");
             EXPECT_EQ(R[1].Code, "TRYCREATE");
             EXPECT_EQ(R[2].Code, "OVERQUOTA");
             EXPECT_EQ(R[2].Text, "Quota exceeded (mailbox for user is full)");
             // A BAD reply without brackets leaves Code empty.
             EXPECT_EQ(R[3].Status, rImapResponse::isBad);
             EXPECT_EQ(R[3].Code, "");
         }},
        {"UID MOVE as dovecot answers it",
         "* OK [COPYUID 1700000000 304,319:320 3956:3958] Moved UIDs.\r\n* 2 EXPUNGE\r\n"
         "* 2 EXPUNGE\r\n* VANISHED 405,407\r\n"
         "* VANISHED (EARLIER) 41,43:116,118\r\nC11 OK Move completed.\r\n",
         [](const auto& R) {
             ASSERT_EQ(R.size(), 6u);
             EXPECT_EQ(R[0].Code, "COPYUID");
             // CodeText keeps the raw text between the code name and the ']'. CodeArgs splits it
             // on spaces, so each sequence set like "304,319:320" stays one atom.
             EXPECT_EQ(R[0].CodeText, "1700000000 304,319:320 3956:3958");
             // The index selects which code argument is read as a number.
             EXPECT_EQ(R[0].CodeNumber(0), 1700000000u);
             EXPECT_EQ(Texts(R[0].CodeArgs), (S{"1700000000", "304,319:320", "3956:3958"}));
             EXPECT_EQ(R[1].Name, "EXPUNGE");
             EXPECT_EQ(R[1].Number, 2u);
             EXPECT_EQ(R[3].Name, "VANISHED");
             // A sequence set after VANISHED stays a single atom.
             EXPECT_EQ(Texts(R[3].Data), S{"405,407"});
             ASSERT_EQ(R[4].Data.size(), 2u);
             // "(EARLIER)" becomes a list whose item IsAtom matches in lowercase, so the
             // comparison ignores case.
             EXPECT_TRUE(R[4].Data[0].Items[0].IsAtom("earlier"));
             EXPECT_EQ(R[4].Data[1].Text, "41,43:116,118");
         }},
        {"LIST, NAMESPACE, STATUS, SEARCH, ESEARCH, ENABLED, ID",
         "* LIST (\\HasNoChildren \\Sent) \"/\" Sent\r\n"
         "* LIST (\\Noselect) \".\" \"a \\\"quoted\\\" \\\\ name\"\r\n"
         "* LIST () NIL " +
             Lit("Trash/\xc3\x96l") +
             "\r\n"
             "* NAMESPACE ((\"\" \"/\")) ((\"~\" \"/\")) ((\"#shared/\" \"/\")(\"#news.\" "
             "\".\"))\r\n"
             "* STATUS blurdybloop (MESSAGES 231 UIDNEXT 44292)\r\n* SEARCH 2 84 882\r\n"
             "* SEARCH\r\n* ESEARCH (TAG \"C5\") UID COUNT 3 ALL 4:6\r\n"
             "* ENABLED CONDSTORE QRESYNC\r\n* ID (\"name\" \"Dovecot\")\r\n",
         [](const auto& R) {
             ASSERT_EQ(R.size(), 10u);
             EXPECT_EQ(R[0].Name, "LIST");
             ASSERT_EQ(R[0].Data.size(), 3u);
             // A quoted delimiter is vkString even though it is one character long.
             EXPECT_EQ(R[0].Data[1].Kind, rImapValue::vkString);
             EXPECT_EQ(R[0].Data[2].Text, "Sent");
             EXPECT_EQ(R[1].Data[2].Text, "a \"quoted\" \\ name");
             // A NIL hierarchy delimiter is kept as vkNil.
             EXPECT_EQ(R[2].Data[1].Kind, rImapValue::vkNil);
             // A mailbox name with non-ASCII bytes comes as a literal and is read as the third
             // argument.
             EXPECT_EQ(R[2].Data[2].Text, "Trash/\xc3\x96l");
             ASSERT_EQ(R[3].Data.size(), 3u);
             // The third namespace group holds two pairs. This reads the second pair's prefix.
             EXPECT_EQ(R[3].Data[2].Items[1].Items[0].Text, "#news.");
             EXPECT_EQ(R[4].Data[0].Text, "blurdybloop");
             // STATUS items form one flat list of name and value pairs, so index 3 is UIDNEXT's
             // value.
             EXPECT_EQ(R[4].Data[1].Items[3].Number, 44292u);
             EXPECT_EQ(Texts(R[5].Data), (S{"2", "84", "882"}));
             EXPECT_EQ(R[6].Name, "SEARCH");
             // SEARCH with no numbers gives empty Data, not an error.
             EXPECT_TRUE(R[6].Data.empty());
             // The ESEARCH ALL set stays one atom of text.
             EXPECT_EQ(R[7].Data.back().Text, "4:6");
             EXPECT_EQ(Texts(R[8].Data), (S{"CONDSTORE", "QRESYNC"}));
             EXPECT_EQ(R[9].Data[0].Items[1].Text, "Dovecot");
         }},
        {"continuation requests",
         "+ idling\r\n+ \r\n+\r\n+ PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n",
         [](const auto& R) {
             ASSERT_EQ(R.size(), 4u);
             for (const auto& C : R)
                 EXPECT_EQ(C.Kind, rImapResponse::rkContinuation);
             EXPECT_EQ(R[0].Text, "idling");
             // "+ " and "+" both give empty text, so the space after the plus is optional.
             EXPECT_EQ(R[1].Text, "");
             EXPECT_EQ(R[2].Text, "");
             // A continuation's text is handed on raw, not base64-decoded.
             EXPECT_EQ(R[3].Text, "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+");
         }},
        {"BYE, PREAUTH, IDLE's keep-alive, text that only looks like a literal",
         "* PREAUTH [CAPABILITY IMAP4rev1] IMAP4rev1 server logged in as Smith\r\n"
         "* OK Still here\r\nC1 OK Done {5}\r\n* BYE Logging out\r\nC2 ok [ALERT] a ] b\r\n",
         [](const auto& R) {
             ASSERT_EQ(R.size(), 5u);
             // PREAUTH carries a bracketed code just as OK does.
             EXPECT_EQ(R[0].Status, rImapResponse::isPreauth);
             EXPECT_EQ(R[0].Code, "CAPABILITY");
             EXPECT_EQ(R[1].Text, "Still here");
             // A "{5}" at the end of status text is not a literal announcement. Waiting for five
             // octets here would swallow the BYE that follows.
             EXPECT_EQ(R[2].Text, "Done {5}");
             EXPECT_EQ(R[3].Status, rImapResponse::isBye);
             // The status word "ok" is recognised in lowercase.
             EXPECT_EQ(R[4].Status, rImapResponse::isOk);
             EXPECT_EQ(R[4].Code, "ALERT");
             // The code ends at the first ']'. A later ']' stays in the text.
             EXPECT_EQ(R[4].Text, "a ] b");
         }},
        {"64-bit numbers, and one past them stays an atom",
         "* 1 FETCH (UID 4294967295 MODSEQ (18446744073709551615))\r\n"
         "* OK [HIGHESTMODSEQ 18446744073709551616] x\r\n",
         [](const auto& R) {
             ASSERT_EQ(R.size(), 2u);
             const auto F = ReadFetch(R[0]);
             ASSERT_TRUE(F);
             // The largest 32-bit UID.
             EXPECT_EQ(F->Uid, 4294967295u);
             // The largest 64-bit MODSEQ, read inside its parentheses.
             EXPECT_EQ(F->ModSeq, 18446744073709551615u);
             // One more than the largest 64-bit value is not wrapped or truncated. It stays an
             // atom, and CodeNumber gives nothing.
             EXPECT_EQ(R[1].CodeArgs[0].Kind, rImapValue::vkAtom);
             EXPECT_FALSE(R[1].CodeNumber());
         }},
        {"a literal that holds what would be syntax, and two in a row",
         "* 3 FETCH (BODY[HEADER] " + Lit("a)\r\n* 4 FETCH (\r\n{5}\r\n\"") + " BODY[TEXT] " +
             Lit("x") + ")\r\n* 5 EXISTS\r\n",
         [](const auto& R) {
             // Two responses only. The literal imitates a new FETCH line, an open parenthesis, a
             // literal announcement and a quote, and none of them may start anything.
             ASSERT_EQ(R.size(), 2u);
             // Two literals in one response are each attached to their own item.
             EXPECT_EQ(FetchItem(R[0], "BODY[HEADER]")->Text, "a)\r\n* 4 FETCH (\r\n{5}\r\n\"");
             EXPECT_EQ(FetchItem(R[0], "BODY[TEXT]")->Text, "x");
             EXPECT_EQ(R[1].Number, 5u);
         }},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        const rParse P = ParseEveryWay(C.Bytes);
        EXPECT_EQ(P.Error, "");
        C.Check(P.Responses);
    }
}

// Each broken stream must stop the parser with this exact error text however the bytes are cut.
TEST(ImapParser, BrokenStreamsEndInAClearError) {
    // The limits are small so that each fault is reached within a few dozen bytes.
    rImapLimits Small;
    Small.MaxLine = 64;
    Small.MaxLiteral = 16;
    Small.MaxResponse = 100;
    Small.MaxDepth = 4;
    struct rBroken {
        std::string Bytes, Error;
    };
    // For the second case, 5 + 58 + 2 = 65 octets with its CRLF, so the line ending counts toward
    // MaxLine. In the third case, 24 octets before the literal and 58 after make 82, so the text
    // on both sides of a literal is counted together while the literal's own octets are not.
    const rBroken Cases[] = {
        {std::string(100, 'a'), "line longer than 64 octets"},
        {"* OK " + std::string(58, 'a') + "\r\n", "line longer than 64 octets"},
        {"* 1 FETCH (BODY[] {10}\r\n" + std::string(10, 'x') + " UID " + std::string(50, '1') +
             ")\r\n",
         "line longer than 64 octets"},
        {"* 1 FETCH (BODY[] {17}\r\n" + std::string(17, 'x') + ")\r\n",
         "literal of 17 octets is larger than 16"},
        {"* 1 FETCH (A {16}\r\n" + std::string(16, 'x') + " B {16}\r\n" + std::string(16, 'x') +
             " C {16}\r\n" + std::string(16, 'x') + " D {16}\r\n",
         "response larger than 100 octets"},
        {"* 1 FETCH (UID 1\r\n", "unbalanced parentheses: a list is still open at the end of "
                                 "the response"},
        {"* LIST ()) \"/\" x\r\n", "unbalanced parentheses: ')' without '('"},
        {"* 1 FETCH (BODY[] {12a}\r\n", "bad literal count"},
        {"* 1 FETCH (BODY[] {}\r\n", "bad literal count"},
        {"* 1 FETCH (BODY[] {99999999999999999999999}\r\n", "bad literal count"},
        {"* 1 FETCH (BODY[] {3} abc)\r\n", "literal announcement not at the end of its line"},
        {"* X ((((((a))))))\r\n", "lists nested deeper than 4"},
        {"* LIST () \"/ x\r\n", "unterminated quoted string"},
        {"* 1 FETCH (BODY[HEADER x)\r\n", "section without its closing ']'"},
        {"C1 FOO bar\r\n", "tagged response without OK, NO or BAD"},
        {"\r\n", "empty line"},
        {"* 99999999999999999999 EXISTS\r\n", "bad message number in untagged response"},
    };
    for (const auto& C : Cases) {
        // What came before the fault is still given, and nothing after it.
        const std::string Bytes = "* 1 EXISTS\r\n" + C.Bytes + "* 2 EXISTS\r\n";
        // Splitting at every cut also checks that the error does not depend on where a read ends.
        const rParse P = ParseEveryWay(Bytes, Small);
        EXPECT_EQ(P.Error, C.Error) << C.Bytes;
        // Only the response before the fault comes out. The "* 2 EXISTS" after it never does.
        ASSERT_EQ(P.Responses.size(), 1u) << C.Bytes;
        EXPECT_EQ(P.Responses[0].Number, 1u);
    }
    // A line that never ends is refused once it passes the limit, not kept growing.
    const rParse Endless = ParseEveryWay("* 1 EXISTS\r\n* OK " + std::string(60, 'a'), Small);
    EXPECT_EQ(Endless.Error, "line longer than 64 octets");
    EXPECT_EQ(Endless.Responses.size(), 1u);
}

// A message of several megabytes comes in reads of any size, even one octet each: each octet
// is handled a bounded number of times, so this ends in a moment rather than in hours.
TEST(ImapParser, LargeLiteralInSmallReads) {
    // A 4 MiB body, far larger than the default limits' test inputs.
    std::string Message(4u << 20, 'm');
    // Every thousandth octet becomes a byte that would end a line or close a list if the literal
    // were scanned as syntax. I % 3 picks between them: I=0 gives ')', I=1000 gives '\n', and
    // I=3000 gives ')'.
    for (size_t I = 0; I < Message.size(); I += 1000)
        Message[I] = I % 3 ? '\n' : ')';
    const std::string Bytes = "* 1 FETCH (UID 5 BODY[] " + Lit(Message) + ")\r\nC1 OK\r\n";
    // Reads of 1, 7 and 65536 octets. Seven does not divide the length, so pieces straddle the
    // literal's start and end.
    for (size_t Piece : {size_t(1), size_t(7), size_t(65536)}) {
        TImapParser P;
        // substr clamps the final piece to what is left.
        for (size_t I = 0; I < Bytes.size(); I += Piece)
            P.Feed(std::string_view(Bytes).substr(I, Piece));
        rImapResponse R;
        // The whole message must be complete and handed out as one response after all the feeding.
        ASSERT_TRUE(P.Next(R));
        EXPECT_EQ(FetchItem(R, "BODY[]")->Text, Message);
        ASSERT_TRUE(P.Next(R));
        EXPECT_EQ(R.Tag, "C1");
        EXPECT_EQ(P.Error(), "");
    }
}

// Each case parses as one response, but ReadFetch must refuse it.
TEST(ImapParser, FetchThatIsNotWellFormed) {
    const char* const Cases[] = {
        "* 1 FETCH (UID x)\r\n",
        "* 1 FETCH (UID 1 FLAGS)\r\n",
        "* 1 FETCH (FLAGS \\Seen)\r\n",
        "* 1 FETCH UID 1\r\n",
        "* FETCH (UID 1)\r\n",
        "* 1 FETCH (ENVELOPE (NIL NIL))\r\n",
        "* 1 FETCH (RFC822.SIZE NIL)\r\n",
    };
    for (const char* C : Cases) {
        // This uses a single feed with the default limits, because these inputs are well-formed
        // IMAP.
        const rParse P = Parse(C, {}, {});
        ASSERT_EQ(P.Responses.size(), 1u) << C;
        EXPECT_FALSE(ReadFetch(P.Responses[0])) << C;
    }
    // A date without a zone offset is refused.
    EXPECT_FALSE(ImapDateTime("17-Jul-1996 02:44:25"));
    // An unknown month name is refused.
    EXPECT_FALSE(ImapDateTime("17-Jux-1996 02:44:25 -0700"));
    // A day past 31 is refused.
    EXPECT_FALSE(ImapDateTime("32-Jul-1996 02:44:25 -0700"));
}

// ---- Commands ----

TEST(ImapCommands, Quoting) {
    // Each input's expected quoting choice, and for atoms and quoted strings the exact text
    // written.
    struct rQuote {
        std::string In;
        EImapQuoting How;
        std::string Wire; // how a queue without LITERAL+ writes it (for atoms and quoted)
    };
    const rQuote Cases[] = {
        {"INBOX", EImapQuoting::Atom, "INBOX"},
        {"a]b", EImapQuoting::Atom, "a]b"},
        {"", EImapQuoting::Quoted, "\"\""},
        {"NIL", EImapQuoting::Quoted, "\"NIL\""},
        {"Held Mail", EImapQuoting::Quoted, "\"Held Mail\""},
        {"a\"b\\", EImapQuoting::Quoted, "\"a\\\"b\\\\\""},
        {"50%", EImapQuoting::Quoted, "\"50%\""},
        {"x*", EImapQuoting::Quoted, "\"x*\""},
        {"(x)", EImapQuoting::Quoted, "\"(x)\""},
        {"\xc3\x96l", EImapQuoting::Literal, ""},
        {"x\r\ny", EImapQuoting::Literal, ""},
        {std::string("a\0b", 3), EImapQuoting::Literal, ""},
    };
    for (const auto& C : Cases) {
        // "NIL" must be quoted so it is not read back as NIL. "%" and "*" are quoted too, while
        // "]" may stay in an atom. Non-ASCII bytes, CR, LF and NUL force a literal.
        EXPECT_EQ(ImapQuoting(C.In), C.How) << C.In;
        // Literals are skipped here because they wait for the server's "+", which the
        // synchronising-literal test covers.
        if (C.How == EImapQuoting::Literal) continue;
        // A fresh queue for each case keeps the tag at C1.
        TImapQueue Q;
        Q.Send(TImapCommand("SELECT").String(C.In));
        EXPECT_EQ(Q.TakeOutput(), "C1 SELECT " + C.Wire + "\r\n");
    }
}

// Feeds server bytes through a parser into the queue.
void Server(TImapQueue& Q, const std::string& Bytes) {
    // All server bytes are fed in one piece, and every parsed response is passed to the queue in
    // order.
    TImapParser P;
    P.Feed(Bytes);
    rImapResponse R;
    while (P.Next(R))
        ASSERT_TRUE(Q.Take(std::move(R))) << Q.Error();
    ASSERT_EQ(P.Error(), "");
}

// Takes the completed commands in the order the queue hands them out.
std::vector<rImapCompletion> Completions(TImapQueue& Q) {
    std::vector<rImapCompletion> R;
    rImapCompletion C;
    while (Q.NextCompletion(C))
        R.push_back(C);
    return R;
}

// Shows each untagged response as "number name". Responses without a number show 0, so "* OK
// [UIDVALIDITY 9]" appears as "0 OK".
std::vector<std::string> Names(const rImapCompletion& C) {
    std::vector<std::string> R;
    for (const auto& U : C.Untagged)
        R.push_back(std::to_string(U->Number) + " " + U->Name);
    return R;
}

TEST(ImapQueue, PipelinedCommandsCompleteInOrder) {
    TImapQueue Q;
    // Send returns the tag it assigned. Tags count up from C1 within each queue.
    EXPECT_EQ(Q.Send(TImapCommand("SELECT").String("INBOX")), "C1");
    EXPECT_EQ(Q.Send(TImapCommand("UID FETCH")
                         .Raw("5:*")
                         .Raw("(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])")),
              "C2");
    EXPECT_EQ(Q.Send(TImapCommand("NOOP")), "C3");
    // All three go at once.
    EXPECT_EQ(Q.TakeOutput(),
              "C1 SELECT INBOX\r\nC2 UID FETCH 5:* (UID FLAGS INTERNALDATE RFC822.SIZE "
              "BODY.PEEK[HEADER])\r\nC3 NOOP\r\n");
    // Outstanding counts commands sent but not yet completed.
    EXPECT_EQ(Q.Outstanding(), 3u);
    Server(Q, "* 6 EXISTS\r\n* OK [UIDVALIDITY 9] UIDs valid\r\nC1 OK [READ-WRITE] Select\r\n"
              "* 6 FETCH (UID 6 BODY[HEADER] {3}\r\nA\r\n)\r\nC2 OK Fetch completed.\r\n"
              "C3 OK NOOP completed.\r\n");
    const auto C = Completions(Q);
    ASSERT_EQ(C.size(), 3u);
    EXPECT_EQ(C[0].Tag, "C1");
    EXPECT_EQ(C[0].Verb, "SELECT");
    EXPECT_TRUE(C[0].Ok());
    // C1 gets the two untagged responses that came before its tagged OK.
    EXPECT_EQ(Names(C[0]), (S{"6 EXISTS", "0 OK"}));
    EXPECT_EQ(C[1].Verb, "UID FETCH");
    // Sent before C1 completed, C2 and C3 may have caused what came while they waited.
    ASSERT_EQ(Names(C[1]), (S{"6 EXISTS", "0 OK", "6 FETCH"}));
    ASSERT_EQ(Names(C[2]), (S{"6 EXISTS", "0 OK", "6 FETCH"}));
    // The queue hands the same shared_ptr to every command that received the response.
    EXPECT_EQ(C[1].Untagged[2], C[2].Untagged[2]); // shared, not copied
    EXPECT_EQ(Q.Outstanding(), 0u);
    // NextUntagged hands out each untagged response once, no matter how many commands received it:
    // EXISTS, OK and FETCH make 3.
    std::shared_ptr<const rImapResponse> U;
    int Count = 0;
    while (Q.NextUntagged(U))
        ++Count;
    EXPECT_EQ(Count, 3);
}

TEST(ImapQueue, CompletionsOutOfOrder) {
    TImapQueue Q;
    Q.Send(TImapCommand("UID MOVE").Raw("7").String("Held"));
    Q.Send(TImapCommand("UID FETCH").Raw("8").Raw("(UID)"));
    // The command text is not checked here, so it is discarded.
    Q.TakeOutput();
    Server(Q, "* 1 FETCH (UID 8)\r\nC2 OK Fetch completed.\r\n"
              "* OK [COPYUID 9 7 1] Moved UIDs.\r\n* 3 EXPUNGE\r\nC1 OK Move completed.\r\n");
    const auto C = Completions(Q);
    ASSERT_EQ(C.size(), 2u);
    EXPECT_EQ(C[0].Tag, "C2");
    // C2 completes first, with only the FETCH that arrived before its OK.
    EXPECT_EQ(Names(C[0]), S{"1 FETCH"});
    EXPECT_EQ(C[1].Tag, "C1");
    // C1 was outstanding throughout, so it also gets the FETCH that came before C2 completed.
    ASSERT_EQ(Names(C[1]), (S{"1 FETCH", "0 OK", "3 EXPUNGE"}));
    EXPECT_EQ(C[1].Untagged[1]->Code, "COPYUID");
    // A later command sees none of what came before it was sent.
    Q.Send(TImapCommand("NOOP"));
    Server(Q, "* 4 EXISTS\r\nC3 OK\r\n");
    const auto D = Completions(Q);
    ASSERT_EQ(D.size(), 1u);
    // The NOOP gets only what arrived after it was sent.
    EXPECT_EQ(Names(D[0]), S{"4 EXISTS"});
}

TEST(ImapQueue, SynchronisingLiteralWaitsForTheServer) {
    TImapQueue Q;
    // The password is 5 octets with non-ASCII bytes, so it needs a literal. "bob" can stay an
    // atom.
    Q.Send(TImapCommand("LOGIN").String("bob").String("p\xc3\xa4ss"));
    Q.Send(TImapCommand("NOOP"));
    // The password waits for "+", and the NOOP behind it.
    EXPECT_EQ(Q.TakeOutput(), "C1 LOGIN bob {5}\r\n");
    // The "+" releases the literal octets, the rest of the line and the next command in a single
    // output.
    Server(Q, "+ OK\r\n");
    EXPECT_EQ(Q.TakeOutput(), "p\xc3\xa4ss\r\nC2 NOOP\r\n");
    Server(Q, "C1 OK Logged in\r\nC2 OK\r\n");
    EXPECT_EQ(Completions(Q).size(), 2u);

    // Two literals in one command: one "+" each.
    Q.Send(TImapCommand("RENAME").String("a\nb").String("c\nd"));
    EXPECT_EQ(Q.TakeOutput(), "C3 RENAME {3}\r\n");
    Server(Q, "+ \r\n");
    // After the first literal, output runs only to the next announcement and waits again.
    EXPECT_EQ(Q.TakeOutput(), "a\nb {3}\r\n");
    Server(Q, "+ \r\n");
    EXPECT_EQ(Q.TakeOutput(), "c\nd\r\n");
    Server(Q, "C3 OK\r\n");

    // A literal the server refuses ends the command; the next goes.
    Q.Send(TImapCommand("SELECT").String("\xc3\x96l"));
    Q.Send(TImapCommand("NOOP"));
    EXPECT_EQ(Q.TakeOutput(), "C4 SELECT {3}\r\n");
    // A tagged NO in place of "+" ends C4. Its literal is never sent, and the NOOP is released.
    Server(Q, "C4 NO Literal too large\r\n");
    EXPECT_EQ(Q.TakeOutput(), "C5 NOOP\r\n");

    // With LITERAL+ listed (here in the greeting's code) nothing waits.
    TImapQueue Plus;
    // LITERAL+ is learned from the greeting's CAPABILITY code, before any command is sent.
    Server(Plus, "* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n");
    Plus.Send(TImapCommand("LOGIN").String("bob").String("p\xc3\xa4ss"));
    Plus.Send(TImapCommand("NOOP"));
    // "{5+}" marks a non-synchronising literal, so the octets and the next command follow without
    // waiting.
    EXPECT_EQ(Plus.TakeOutput(), "C1 LOGIN bob {5+}\r\np\xc3\xa4ss\r\nC2 NOOP\r\n");
    // LITERAL- only for small ones.
    TImapQueue Minus;
    // LITERAL- is learned from an untagged CAPABILITY response.
    Server(Minus, "* CAPABILITY IMAP4rev1 LITERAL-\r\n");
    Minus.Send(TImapCommand("X").String("\xc3\x96").String(std::string(4097, '\n')));
    // The 2-octet string gets "{2+}" and is sent at once. The 4097-octet one gets a synchronising
    // "{4097}", and output stops there.
    EXPECT_EQ(Minus.TakeOutput(), "C1 X {2+}\r\n\xc3\x96 {4097}\r\n");
}

TEST(ImapQueue, Authenticate) {
    // SASL-IR: the answer on the command line, and nothing else until it completes.
    TImapQueue Q;
    // SASL-IR puts the first answer on the AUTHENTICATE line itself.
    Q.SetSaslIr(true);
    // The initial answer contains NUL bytes. The null callback means no later challenges are
    // answered by a step.
    Q.Authenticate("PLAIN", std::string("\0bob\0secret", 11), nullptr);
    Q.Send(TImapCommand("CAPABILITY"));
    // The answer is written base64-encoded. CAPABILITY is held back until AUTHENTICATE completes.
    EXPECT_EQ(Q.TakeOutput(), "C1 AUTHENTICATE PLAIN AGJvYgBzZWNyZXQ=\r\n");
    Server(Q, "C1 OK Logged in\r\n");
    EXPECT_EQ(Q.TakeOutput(), "C2 CAPABILITY\r\n");

    // Without SASL-IR the first answer waits for the first "+".
    TImapQueue R;
    // The queue is never told about SASL-IR here.
    R.Authenticate("PLAIN", std::string("\0bob\0secret", 11), nullptr);
    EXPECT_EQ(R.TakeOutput(), "C1 AUTHENTICATE PLAIN\r\n");
    Server(R, "+ \r\n");
    // The encoded first answer goes as its own line after the "+".
    EXPECT_EQ(R.TakeOutput(), "AGJvYgBzZWNyZXQ=\r\n");

    // A challenge and its answer (RFC 2195), then the server's verdict.
    TImapQueue C;
    std::vector<std::string> Challenges;
    // The step receives each challenge already base64-decoded and returns the answer, which the
    // queue encodes.
    C.Authenticate("CRAM-MD5", std::nullopt, [&](const std::string& Challenge) {
        Challenges.push_back(Challenge);
        return std::optional<std::string>("tim b913a602c7eda7a495b4e6e7334d3890");
    });
    EXPECT_EQ(C.TakeOutput(), "C1 AUTHENTICATE CRAM-MD5\r\n");
    Server(C, "+ PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n");
    EXPECT_EQ(Challenges, S{"<1896.697170952@postoffice.reston.mci.net>"});
    EXPECT_EQ(C.TakeOutput(), "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\n");
    Server(C, "C1 OK CRAM-MD5 authentication successful\r\n");
    // The tagged OK completes the exchange as a single completion.
    ASSERT_EQ(Completions(C).size(), 1u);

    // XOAUTH2 refused: the error challenge is answered with an empty line; a step that
    // gives up, or a challenge that is not base64, cancels with "*".
    TImapQueue X;
    X.SetSaslIr(true);
    int Step = 0;
    // The step returns an empty answer for a challenge containing "401" and gives up on any other.
    X.Authenticate("XOAUTH2", std::string("token"), [&](const std::string& Challenge) {
        ++Step;
        return Challenge.find("401") != std::string::npos ? std::optional<std::string>("")
                                                          : std::nullopt;
    });
    EXPECT_EQ(X.TakeOutput(), "C1 AUTHENTICATE XOAUTH2 dG9rZW4=\r\n");
    Server(X, "+ eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJodHRwczovL21haWwu"
              "Z29vZ2xlLmNvbS8ifQ==\r\n");
    // The step's empty answer is sent as an empty line.
    EXPECT_EQ(X.TakeOutput(), "\r\n");
    Server(X, "+ bm8=\r\n");
    // The step gave up, so the queue cancels with "*".
    EXPECT_EQ(X.TakeOutput(), "*\r\n");
    Server(X, "+ !!\r\n");
    // A challenge that is not base64 is cancelled without calling the step, so Step stays 2.
    EXPECT_EQ(X.TakeOutput(), "*\r\n");
    EXPECT_EQ(Step, 2);
    Server(X, "C1 NO [AUTHENTICATIONFAILED] Invalid credentials\r\n");
    const auto Done = Completions(X);
    ASSERT_EQ(Done.size(), 1u);
    EXPECT_FALSE(Done[0].Ok());
    // The failure's code is kept in the completion's Status.
    EXPECT_EQ(Done[0].Status.Code, "AUTHENTICATIONFAILED");
}

TEST(ImapQueue, IdleStartAndDone) {
    TImapQueue Q;
    // Idle queues the IDLE command like any other.
    Q.Idle();
    EXPECT_EQ(Q.TakeOutput(), "C1 IDLE\r\n");
    // Idling begins only after the server's "+", not when IDLE is written.
    EXPECT_FALSE(Q.Idling());
    Server(Q, "+ idling\r\n");
    EXPECT_TRUE(Q.Idling());
    // A command asked for during IDLE waits for DONE.
    Q.Send(TImapCommand("UID FETCH").Raw("7").Raw("(UID)"));
    // A command asked for during IDLE writes nothing yet.
    EXPECT_EQ(Q.TakeOutput(), "");
    Server(Q, "* 4 EXISTS\r\n* OK Still here\r\n");
    std::shared_ptr<const rImapResponse> U;
    // Untagged responses during IDLE are available at once, before anything completes.
    ASSERT_TRUE(Q.NextUntagged(U));
    EXPECT_EQ(U->Name, "EXISTS");
    // Done writes DONE and releases the held command right behind it.
    Q.Done();
    EXPECT_FALSE(Q.Idling());
    EXPECT_EQ(Q.TakeOutput(), "DONE\r\nC2 UID FETCH 7 (UID)\r\n");
    // A second Done while not idling writes nothing.
    Q.Done(); // once is enough
    EXPECT_EQ(Q.TakeOutput(), "");
    Server(Q, "C1 OK Idle completed.\r\n");
    const auto C = Completions(Q);
    ASSERT_EQ(C.size(), 1u);
    EXPECT_EQ(C[0].Verb, "IDLE");
    // The IDLE completion carries what arrived during the idle. C2 is still outstanding, so only
    // one command completes.
    EXPECT_EQ(Names(C[0]), (S{"4 EXISTS", "0 OK"}));

    // DONE asked for before the server accepted IDLE goes right after its "+".
    TImapQueue Early;
    Early.Idle();
    // DONE asked for before the "+" is held until the server accepts IDLE.
    Early.Done();
    EXPECT_EQ(Early.TakeOutput(), "C1 IDLE\r\n");
    Server(Early, "+ idling\r\n");
    EXPECT_EQ(Early.TakeOutput(), "DONE\r\n");
}

TEST(ImapQueue, CommandThatGoesAlone) {
    TImapQueue Q;
    Q.Send(TImapCommand("NOOP"));
    // Alone() waits for every earlier command to complete and holds every later one until it has
    // completed itself.
    Q.Send(TImapCommand("STARTTLS").Alone());
    Q.Send(TImapCommand("CAPABILITY"));
    // Only the NOOP goes, because STARTTLS must wait for it.
    EXPECT_EQ(Q.TakeOutput(), "C1 NOOP\r\n");
    Server(Q, "C1 OK\r\n");
    EXPECT_EQ(Q.TakeOutput(), "C2 STARTTLS\r\n");
    Server(Q, "C2 OK Begin TLS negotiation now.\r\n");
    EXPECT_EQ(Q.TakeOutput(), "C3 CAPABILITY\r\n");
}

TEST(ImapQueue, RepliesThatDoNotFitTheDialogue) {
    struct rOdd {
        std::string Reply, Error;
    };
    const rOdd Cases[] = {
        {"C9 OK\r\n", "tagged reply C9 to no outstanding command"},
        {"+ go ahead\r\n", "continuation request while no command waits for one"},
    };
    for (const auto& C : Cases) {
        TImapQueue Q;
        Q.Send(TImapCommand("NOOP"));
        TImapParser P;
        // A valid "C1 OK" follows the wrong reply, to show it is refused as well.
        P.Feed(C.Reply + "C1 OK\r\n");
        rImapResponse R;
        ASSERT_TRUE(P.Next(R));
        // Take returns false and records the reason in Error.
        EXPECT_FALSE(Q.Take(R));
        EXPECT_EQ(Q.Error(), C.Error);
        // Nothing more is read after it.
        ASSERT_TRUE(P.Next(R));
        // Once failed, the queue refuses even the valid completion of C1.
        EXPECT_FALSE(Q.Take(R));
        rImapCompletion Completed;
        // The NOOP never completes after the failure.
        EXPECT_FALSE(Q.NextCompletion(Completed));
    }
}

} // namespace
