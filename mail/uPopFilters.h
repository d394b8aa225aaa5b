// The rewriting of the POP3 dialogue after a verification: the e-mail program sees only the
// messages of the filter mode, numbered 1, 2, 3 ... without gaps, while the provider keeps its
// own numbers. Requests are mapped to the provider's numbers, STAT, LIST and UIDL replies to
// the e-mail program's.
#pragma once

#include <string>
#include <vector>

class TMessageList;

// What the mail program is to see of a listing in the filter mode: how many messages follow
// and their octets with the marks (for a status line that gives a count), and for LIST what
// the marks add to each message's size, by provider number - 1. Grown: the marks' octets of
// the listed messages together.
struct rListingView {
    int Count = -1;
    long long Octets = 0;
    long long Grown = 0;
    bool Sizes = false; // a LIST listing: its lines and status line carry octets
    std::vector<int> Growth;
};
class TPopData;

// The e-mail program's block on its way to the provider (only changed in the transaction
// state); it always ends with CR LF.
std::string RequestFilter(TPopData& Session, const std::string& Block);
// The provider's complete block on its way to the e-mail program; may clear Forward.
void ReplyFilter(TPopData& Session, std::string& Block, bool& Forward);

// The parts, on their own.

// "RETR 2" -> "RETR <provider number>". ServerNo becomes the provider number (0 when the
// command carries none); HadNumber tells whether it did. EConvertError for a number that
// is not an integer.
std::string RenumberCommand(const std::string& Command, const TMessageList& List, int FilterMode,
                            int& ServerNo, bool& HadNumber);
// Reply without its trailing line end.
// Grown: what the marks add to the octets of the messages counted.
std::string StatFilter(const std::string& Reply, const TMessageList& List, int FilterMode,
                       int PreviewState, long long Grown = 0);
// Block without its trailing line end; SingleMessage: the reply to LIST n or UIDL n, whose
// status line carries the message number. Empty result: nothing is to be sent.
// With a View, a whole listing's status line that carries a count gives the View's count
// (and octets, for LIST), and LIST sizes grow by the marks.
std::string ListingFilter(const std::string& Block, const TMessageList& List, int FilterMode,
                          bool SingleMessage, const rListingView* View = nullptr);
// A strict decimal integer; EConvertError otherwise.
int PopStrToInt(const std::string& Text);
