/*
 * Parses and writes the IMAP client side of the wire. TImapParser takes raw bytes through Feed,
 * splits them into lines and literal octets in Pump, and turns each line into nested rImapValue
 * trees with ReadValues. It queues finished rImapResponse objects for Next, with limits on line,
 * literal and response size and on list depth. ReadFetch, FetchItem and ImapDateTime read typed
 * fields out of parsed responses. TImapQueue renders TImapCommand objects into tagged text, writes
 * as much as the line allows, answers continuation requests with literal parts, SASL steps or
 * IDLE's DONE, and pairs each tagged reply with its command and the untagged responses seen
 * meanwhile; callers pass each parsed response to Take, then drain TakeOutput, NextCompletion and
 * NextUntagged.
 */
#include "mail/uImapWire.h"

#include <algorithm>
#include <exception>

#include "common/uUTF8Decoder.h"

namespace {

// ASCII-only upper-casing: bytes outside a-z, 8-bit ones included, pass unchanged, so comparisons
// never depend on the locale.
char Upper(char C) {
    return C >= 'a' && C <= 'z' ? char(C - 'a' + 'A') : C;
}

std::string UpperCase(std::string_view S) {
    std::string R(S);
    for (char& C : R)
        C = Upper(C);
    return R;
}

// Case-insensitive ASCII equality; strings of different length never match, so "OK " is not "OK".
bool SameText(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    for (size_t I = 0; I < A.size(); ++I)
        if (Upper(A[I]) != Upper(B[I])) return false;
    return true;
}

// A run of decimal digits as a number; nothing when it is empty, holds anything else or does
// not fit 64 bits.
std::optional<uint64_t> Digits(std::string_view S) {
    // Twenty digits is the most a 64-bit value can have. Leading zeros count toward that bound, so
    // a zero-padded run longer than 20 is refused even when its value is small.
    if (S.empty() || S.size() > 20) return std::nullopt;
    uint64_t N = 0;
    for (char C : S) {
        if (C < '0' || C > '9') return std::nullopt;
        const uint64_t D = uint64_t(C - '0');
        // N*10+D overflows exactly when N exceeds (max-D)/10 in integer division; for
        // 18446744073709551616 the last step has N=1844674407370955161, D=6 and bound
        // 1844674407370955160, so it fails, while D=5 passes.
        if (N > (UINT64_MAX - D) / 10) return std::nullopt;
        N = N * 10 + D;
    }
    return N;
}

// Standard base64 with '=' padding; every 3 input octets give 4 characters, e.g. "ab" gives "YWI="
// and empty input gives empty output.
std::string Base64Encode(std::string_view In) {
    static const char Alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string Out;
    // The exact output length: (n+2)/3 groups of four, e.g. 4 octets reserve 8 characters.
    Out.reserve((In.size() + 2) / 3 * 4);
    size_t I = 0;
    for (; I + 2 < In.size(); I += 3) {
        const uint32_t V =
            uint32_t(uint8_t(In[I])) << 16 | uint32_t(uint8_t(In[I + 1])) << 8 | uint8_t(In[I + 2]);
        Out += Alphabet[V >> 18];
        Out += Alphabet[(V >> 12) & 63];
        Out += Alphabet[(V >> 6) & 63];
        Out += Alphabet[V & 63];
    }
    // One or two octets are left over: one gives two characters and "==", two give three
    // characters and "=".
    if (I < In.size()) {
        uint32_t V = uint32_t(uint8_t(In[I])) << 16;
        if (I + 1 < In.size()) V |= uint32_t(uint8_t(In[I + 1])) << 8;
        Out += Alphabet[V >> 18];
        Out += Alphabet[(V >> 12) & 63];
        Out += I + 1 < In.size() ? Alphabet[(V >> 6) & 63] : '=';
        Out += '=';
    }
    return Out;
}

// What ends a literal announcement's line, or why the values of a line cannot be read.
struct rLineEnd {
    // Non-empty means the whole response cannot be read; ParseValues passes it to Fail.
    std::string Error;
    rImapValue* Literal = nullptr; // the string the literal that ends the line goes into
    // The octet count from the braces; it only means something when Literal is set.
    uint64_t LiteralSize = 0;
};

// Reads the values of Line from Pos into Top, or into the innermost of the lists still open
// from an earlier line of the same response (Open). A literal announcement may only end the
// line: its octets follow the line end, and the values go on after them.
rLineEnd ReadValues(std::string_view Line, size_t Pos, std::vector<rImapValue>& Top,
                    std::vector<rImapValue*>& Open, const rImapLimits& Limits, bool AllowLiterals) {
    rLineEnd R;
    const size_t End = Line.size();
    // Spaces between values are skipped wherever they are, so doubled or trailing spaces make no
    // empty values.
    while (Pos < End) {
        const char C = Line[Pos];
        if (C == ' ') {
            ++Pos;
            continue;
        }
        // Chosen again for each value because '(' and ')' change which list is innermost.
        std::vector<rImapValue>& Into = Open.empty() ? Top : Open.back()->Items;
        if (C == '(') {
            // Open also carries lists left open on earlier lines of the response, so the depth
            // limit counts those too.
            if (Open.size() >= Limits.MaxDepth) {
                R.Error = "lists nested deeper than " + std::to_string(Limits.MaxDepth);
                return R;
            }
            Into.push_back(rImapValue::Make(rImapValue::vkList));
            // The pointer stays valid while this list is open, because Into only grows again after
            // this list is closed and popped from Open.
            Open.push_back(&Into.back());
            ++Pos;
        } else if (C == ')') {
            if (Open.empty()) {
                R.Error = "unbalanced parentheses: ')' without '('";
                return R;
            }
            // Closing only pops: the list is already in its parent with whatever it holds.
            Open.pop_back();
            ++Pos;
        } else if (C == '"') {
            rImapValue V = rImapValue::Make(rImapValue::vkString);
            ++Pos;
            bool Closed = false;
            while (Pos < End) {
                const char Q = Line[Pos];
                if (Q == '"') {
                    Closed = true;
                    ++Pos;
                    break;
                }
                if (Q == '\\') {
                    // A backslash as the last character leaves Closed false, so the string counts
                    // as unterminated.
                    if (Pos + 1 >= End) break;
                    // Any escaped character is taken as it is, not only '"' and '\\'.
                    V.Text += Line[Pos + 1];
                    Pos += 2;
                    continue;
                }
                V.Text += Q;
                ++Pos;
            }
            if (!Closed) {
                R.Error = "unterminated quoted string";
                return R;
            }
            Into.push_back(std::move(V));
        } else if (C == '{' || (C == '~' && Pos + 1 < End && Line[Pos + 1] == '{')) {
            if (!AllowLiterals) {
                R.Error = "literal where none may be";
                return R;
            }
            // Pos is on '{' or on the '~' right before it, so the search finds this announcement's
            // own brace.
            const size_t Open1 = Line.find('{', Pos) + 1;
            const size_t Close = Line.find('}', Open1);
            std::string_view Count =
                Close == std::string_view::npos ? "" : Line.substr(Open1, Close - Open1);
            // A trailing '+' is dropped, so {5+} reads as 5; an empty or non-digit count, or a
            // missing '}', fails through Digits.
            if (!Count.empty() && Count.back() == '+') Count.remove_suffix(1);
            const auto N = Digits(Count);
            if (!N) {
                R.Error = "bad literal count";
                return R;
            }
            // The '}' must be the line's last character (any CR is already removed), so "{5} x"
            // fails here.
            if (Close + 1 != End) {
                R.Error = "literal announcement not at the end of its line";
                return R;
            }
            if (*N > Limits.MaxLiteral) {
                R.Error = "literal of " + std::to_string(*N) + " octets is larger than " +
                          std::to_string(Limits.MaxLiteral);
                return R;
            }
            rImapValue V = rImapValue::Make(rImapValue::vkString);
            V.Literal = true;
            // At most a megabyte up front: the count is the server's word, the octets are not
            // here yet, and the string grows as they come.
            V.Text.reserve(std::min<uint64_t>(*N, 1 << 20));
            Into.push_back(std::move(V));
            // Nothing more is added to Into until the octets are all in, so this pointer to its
            // last element holds until then.
            R.Literal = &Into.back();
            R.LiteralSize = *N;
            // Returning here leaves Open as it is, so the line after the octets goes on inside the
            // same lists.
            return R;
        } else {
            // An atom; a section "[...]" (which may hold spaces and a list of header names)
            // and a partial "<n>" belong to it, as in BODY[HEADER.FIELDS (FROM)]<0>.
            const size_t Start = Pos;
            while (Pos < End) {
                const char A = Line[Pos];
                if (A == ' ' || A == '(' || A == ')' || A == '"') break;
                if (A == '[') {
                    bool Quoted = false;
                    size_t S = Pos + 1;
                    // Inside the brackets a quoted string may hold ']' and escaped characters;
                    // only an unquoted ']' closes the section.
                    for (; S < End; ++S) {
                        if (Quoted && Line[S] == '\\') {
                            ++S;
                            continue;
                        }
                        if (Line[S] == '"') Quoted = !Quoted;
                        if (!Quoted && Line[S] == ']') break;
                    }
                    if (S >= End) {
                        R.Error = "section without its closing ']'";
                        return R;
                    }
                    Pos = S + 1;
                    // Only a '<' right after ']' starts a partial; everything up to the next '>'
                    // belongs to the atom.
                    if (Pos < End && Line[Pos] == '<') {
                        const size_t Gt = Line.find('>', Pos);
                        if (Gt == std::string_view::npos) {
                            R.Error = "partial without its closing '>'";
                            return R;
                        }
                        Pos = Gt + 1;
                    }
                    // Scanning goes on after the section, so text after ']' or '>' is still part
                    // of the same atom.
                    continue;
                }
                ++Pos;
            }
            const std::string_view Text = Line.substr(Start, Pos - Start);
            rImapValue V;
            // NIL is matched in any case and only as the whole atom, so "NILS" stays an atom.
            if (SameText(Text, "NIL")) {
                V.Kind = rImapValue::vkNil;
            } else if (const auto N = Digits(Text)) {
                V.Kind = rImapValue::vkNumber;
                V.Number = *N;
                // A number keeps its digits as Text, so IsAtom can still match it by name; "007"
                // gives Number 7 and Text "007".
                V.Text = Text;
            } else {
                V.Kind = rImapValue::vkAtom;
                V.Text = Text;
            }
            Into.push_back(std::move(V));
        }
    }
    return R;
}

// The first word of Line from Pos (up to a space or the end); Pos moves past it.
std::string_view Word(std::string_view Line, size_t& Pos) {
    // Gives an empty word when Pos is already on a space or at the end.
    const size_t Start = Pos;
    while (Pos < Line.size() && Line[Pos] != ' ')
        ++Pos;
    return Line.substr(Start, Pos - Start);
}

// Maps a status word in any case to its enum; isNone for any other word, which callers use to tell
// status responses from data ones.
rImapResponse::EStatus StatusOf(std::string_view Word) {
    if (SameText(Word, "OK")) return rImapResponse::isOk;
    if (SameText(Word, "NO")) return rImapResponse::isNo;
    if (SameText(Word, "BAD")) return rImapResponse::isBad;
    if (SameText(Word, "BYE")) return rImapResponse::isBye;
    if (SameText(Word, "PREAUTH")) return rImapResponse::isPreauth;
    return rImapResponse::isNone;
}

// "[CODE args] text" after a status word. A bracket that never closes makes no code: the
// line is then all text, as a server's free text may hold anything.
void ReadStatusText(std::string_view Rest, rImapResponse& R, const rImapLimits& Limits) {
    if (!Rest.empty() && Rest[0] == '[') {
        const size_t Close = Rest.find(']');
        if (Close != std::string_view::npos) {
            // For "[UIDVALIDITY 3857529045] UIDs valid", Inner is "UIDVALIDITY 3857529045": Code
            // becomes "UIDVALIDITY", CodeText "3857529045", CodeArgs one number, and Text "UIDs
            // valid".
            const std::string_view Inner = Rest.substr(1, Close - 1);
            const size_t Blank = Inner.find(' ');
            // With no space, substr up to npos takes all of Inner, so "[READ-WRITE]" gives that
            // code with no text or arguments.
            R.Code = UpperCase(Inner.substr(0, Blank));
            if (Blank != std::string_view::npos) {
                R.CodeText = Inner.substr(Blank + 1);
                std::vector<rImapValue> Args;
                std::vector<rImapValue*> Open;
                // Literals are refused here: the status line is already whole and no octets can
                // follow it.
                const rLineEnd E = ReadValues(R.CodeText, 0, Args, Open, Limits, false);
                // Arguments that are not values ([ALERT]-like free text) stay as text only.
                if (E.Error.empty() && Open.empty()) R.CodeArgs = std::move(Args);
            }
            Rest.remove_prefix(Close + 1);
            if (!Rest.empty() && Rest[0] == ' ') Rest.remove_prefix(1);
        }
    }
    R.Text = Rest;
}

// The month 1 to 12 from an English three-letter name in any case; 0 when none matches, which
// ImapDateTime rejects.
int MonthOf(std::string_view M) {
    static const char* const Names[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    for (int I = 0; I < 12; ++I)
        if (SameText(M, Names[I])) return I + 1;
    return 0;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t Y, unsigned M, unsigned D) {
    // Counting years from March puts the leap day at the end of the year; January and February
    // belong to the year before.
    Y -= M <= 2;
    // Floor division for negative years, so each era of 400 years (146097 days) starts at a
    // multiple of 400.
    const int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
    const unsigned Yoe = unsigned(Y - Era * 400);
    // Day of the March-based year: (153*m+2)/5 sums the 31- and 30-day months before month m, e.g.
    // m=0 (March) gives 0 and m=1 (April) gives 31.
    const unsigned Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
    const unsigned Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
    // 719468 is this scheme's day count at the Unix epoch, so the epoch itself gives 0.
    return Era * 146097 + int64_t(Doe) - 719468;
}

// NIL reads as empty text, the same as an empty string, so callers cannot tell the two apart.
std::string NText(const rImapValue& V) {
    return V.Kind == rImapValue::vkNil ? "" : V.Text;
}

// Appends each address of an address list to Out, its four parts in order; NIL means no addresses
// and succeeds. Any address that is not a list of exactly four non-list parts fails the whole
// list, though Out may already hold the addresses before it.
bool ReadAddresses(const rImapValue& V, std::vector<rImapAddress>& Out) {
    if (V.Kind == rImapValue::vkNil) return true;
    if (V.Kind != rImapValue::vkList) return false;
    for (const rImapValue& A : V.Items) {
        if (A.Kind != rImapValue::vkList || A.Items.size() != 4) return false;
        for (const rImapValue& Part : A.Items)
            if (Part.Kind == rImapValue::vkList) return false;
        Out.push_back({NText(A.Items[0]), NText(A.Items[1]), NText(A.Items[2]), NText(A.Items[3])});
    }
    return true;
}

std::optional<rImapEnvelope> ReadEnvelope(const rImapValue& V) {
    // The ten envelope fields in order: date, subject, six address lists, in-reply-to, message-id;
    // the four text fields may not be lists, and any bad field makes the whole envelope nothing.
    if (V.Kind != rImapValue::vkList || V.Items.size() != 10) return std::nullopt;
    const auto& I = V.Items;
    for (size_t K : {0, 1, 8, 9})
        if (I[K].Kind == rImapValue::vkList) return std::nullopt;
    rImapEnvelope E;
    E.Date = NText(I[0]);
    E.Subject = NText(I[1]);
    E.InReplyTo = NText(I[8]);
    E.MessageId = NText(I[9]);
    if (!ReadAddresses(I[2], E.From) || !ReadAddresses(I[3], E.Sender) ||
        !ReadAddresses(I[4], E.ReplyTo) || !ReadAddresses(I[5], E.To) ||
        !ReadAddresses(I[6], E.Cc) || !ReadAddresses(I[7], E.Bcc))
        return std::nullopt;
    return E;
}

} // namespace

bool rImapValue::IsAtom(std::string_view Name) const {
    // Numbers count as atoms by their digits, so a keyword made of digits still matches.
    return (Kind == vkAtom || Kind == vkNumber) && SameText(Text, Name);
}

std::optional<uint64_t> rImapResponse::CodeNumber(size_t Index) const {
    // Nothing when Index is past the arguments or that argument is not a number, e.g. for a code
    // whose free-text arguments left CodeArgs empty.
    if (Index < CodeArgs.size() && CodeArgs[Index].Kind == rImapValue::vkNumber)
        return CodeArgs[Index].Number;
    return std::nullopt;
}

// ---- The parser ----

TImapParser::TImapParser(rImapLimits Limits) : FLimits(Limits) {}

void TImapParser::Feed(std::string_view Bytes) {
    // Once failed, all input is ignored and the first recorded error stays.
    if (Failed()) return;
    // The octets of a literal that arrive while nothing else waits go straight into their
    // string: a message of several megabytes is then copied once.
    if (FLiteral && FRead == FBuffer.size() && FLiteralLeft > 0) {
        const size_t N = size_t(std::min<uint64_t>(FLiteralLeft, Bytes.size()));
        FLiteral->Text.append(Bytes.data(), N);
        FLiteralLeft -= N;
        Bytes.remove_prefix(N);
    }
    // What is left, the rest of the literal's line and any later responses, goes through the
    // buffer.
    FBuffer.append(Bytes.data(), Bytes.size());
    Pump();
    // Read bytes are dropped once they are at least half the buffer, so that each byte is
    // moved a bounded number of times.
    if (FRead == FBuffer.size()) {
        // Everything was read: the buffer restarts empty without moving any bytes.
        FBuffer.clear();
        FRead = 0;
    } else if (FRead > 0 && FRead >= FBuffer.size() / 2) {
        FBuffer.erase(0, FRead);
        FRead = 0;
    }
}

bool TImapParser::Next(rImapResponse& Out) {
    // Hands out complete responses in arrival order, overwriting the caller's Out.
    if (FReady.empty()) return false;
    Out = std::move(FReady.front());
    FReady.pop_front();
    return true;
}

void TImapParser::Fail(const std::string& Why) {
    // Only the first reason is kept. Dropping the literal and open-list pointers means nothing
    // writes into the half-built response afterwards; Feed and Pump check Failed() and stop.
    if (FError.empty()) FError = Why;
    FLiteral = nullptr;
    FOpen.clear();
}

void TImapParser::Pump() {
    // Alternates between two states: with FLiteral set it copies announced octets into that
    // string, otherwise it finds the next LF and hands the line, without its line end, to
    // LineDone. It returns when more bytes are needed or the parser has failed.
    while (!Failed()) {
        if (FLiteral) {
            if (FLiteralLeft > 0) {
                const size_t Have = FBuffer.size() - FRead;
                if (Have == 0) return;
                const size_t N = size_t(std::min<uint64_t>(FLiteralLeft, Have));
                FLiteral->Text.append(FBuffer, FRead, N);
                FRead += N;
                FLiteralLeft -= N;
                if (FLiteralLeft > 0) return;
            }
            // FLiteralLeft may already be 0 when Feed copied the whole literal itself; either way
            // the line after the octets is read next, searched from its start.
            FLiteral = nullptr;
            FScanned = 0;
            continue;
        }
        // FScanned skips the bytes already searched for LF in an earlier call, so a long line
        // arriving in many pieces is searched only once.
        const size_t LF = FBuffer.find('\n', FRead + FScanned);
        if (LF == std::string::npos) {
            // The same limit as for a whole line, so that a line cut anywhere fails as it
            // would in one piece.
            FScanned = FBuffer.size() - FRead;
            if (FLineBytes + FScanned > FLimits.MaxLine)
                Fail("line longer than " + std::to_string(FLimits.MaxLine) + " octets");
            return;
        }
        // Length includes the LF, and FLineBytes is reset only by Complete, so MaxLine bounds all
        // line text of one response together, literal octets aside.
        const size_t Length = LF + 1 - FRead;
        if (FLineBytes + Length > FLimits.MaxLine) {
            Fail("line longer than " + std::to_string(FLimits.MaxLine) + " octets");
            return;
        }
        FLineBytes += Length;
        // ParseValues also adds literal sizes to FResponseBytes, so MaxResponse bounds the whole
        // response.
        FResponseBytes += Length;
        if (FResponseBytes > FLimits.MaxResponse) {
            Fail("response larger than " + std::to_string(FLimits.MaxResponse) + " octets");
            return;
        }
        std::string_view Line(FBuffer.data() + FRead, LF - FRead);
        // A bare LF also ends a line; only one CR right before it is dropped.
        if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
        // Line points into FBuffer, which is only compacted in Feed after Pump returns, so the
        // view stays valid through LineDone.
        FRead = LF + 1;
        FScanned = 0;
        // The result is not needed: a failure shows in Failed() at the loop test.
        LineDone(Line);
    }
}

bool TImapParser::LineDone(std::string_view Line) {
    // The first line of a response says what it is; later lines follow a literal's octets and go
    // straight to values.
    if (!FInResponse) return StartResponse(Line);
    return ParseValues(Line, 0);
}

bool TImapParser::StartResponse(std::string_view Line) {
    // FInResponse stays true until Complete, so every later line is read as part of this response.
    FCurrent = rImapResponse();
    FInResponse = true;
    if (Line.empty()) {
        Fail("empty line");
        return false;
    }
    // A continuation request is one line of free text: "+ Ready" gives Text "Ready", a lone "+"
    // empty text.
    if (Line[0] == '+') {
        FCurrent.Kind = rImapResponse::rkContinuation;
        Line.remove_prefix(1);
        if (!Line.empty() && Line[0] == ' ') Line.remove_prefix(1);
        FCurrent.Text = Line;
        Complete();
        return true;
    }
    size_t Pos = 0;
    const std::string_view First = Word(Line, Pos);
    if (Pos < Line.size()) ++Pos; // the space
    if (First == "*") {
        FCurrent.Kind = rImapResponse::rkUntagged;
        std::string_view Key = Word(Line, Pos);
        if (Key.empty()) {
            Fail("untagged response without a keyword");
            return false;
        }
        // A leading digit means a message number, as in "* 12 FETCH", so the keyword is the word
        // after it.
        if (Key[0] >= '0' && Key[0] <= '9') {
            const auto N = Digits(Key);
            if (!N) {
                Fail("bad message number in untagged response");
                return false;
            }
            FCurrent.HasNumber = true;
            FCurrent.Number = *N;
            if (Pos < Line.size()) ++Pos;
            Key = Word(Line, Pos);
            if (Key.empty()) {
                Fail("untagged response without a keyword");
                return false;
            }
        }
        FCurrent.Name = UpperCase(Key);
        if (Pos < Line.size()) ++Pos;
        // A status word after a number is not a status: "* 3 OK" is read as a data response named
        // OK.
        const auto Status = FCurrent.HasNumber ? rImapResponse::isNone : StatusOf(Key);
        if (Status != rImapResponse::isNone) {
            FCurrent.Status = Status;
            ReadStatusText(Line.substr(std::min(Pos, Line.size())), FCurrent, FLimits);
            Complete();
            return true;
        }
        // Every other untagged response carries values, which may run over several lines through
        // literals.
        return ParseValues(Line, Pos);
    }
    if (First.empty()) {
        Fail("response without a tag");
        return false;
    }
    FCurrent.Kind = rImapResponse::rkTagged;
    // The tag is kept as sent, case and all, since Take compares it exactly with the command's
    // tag.
    FCurrent.Tag = First;
    const std::string_view Key = Word(Line, Pos);
    // Only OK, NO and BAD may complete a command; BYE, PREAUTH or any other word after a tag fails
    // the parser.
    const auto Status = StatusOf(Key);
    if (Status != rImapResponse::isOk && Status != rImapResponse::isNo &&
        Status != rImapResponse::isBad) {
        Fail("tagged response without OK, NO or BAD");
        return false;
    }
    FCurrent.Status = Status;
    if (Pos < Line.size()) ++Pos;
    ReadStatusText(Line.substr(std::min(Pos, Line.size())), FCurrent, FLimits);
    Complete();
    return true;
}

bool TImapParser::ParseValues(std::string_view Line, size_t Pos) {
    // Values go into FCurrent.Data through FOpen, which ReadValues leaves holding the lists still
    // open. A literal announcement suspends the response until its octets are in; otherwise this
    // line ends the response and every list must be closed.
    const rLineEnd E = ReadValues(Line, Pos, FCurrent.Data, FOpen, FLimits, true);
    if (!E.Error.empty()) {
        Fail(E.Error);
        return false;
    }
    if (E.Literal) {
        // The size is checked before any octet arrives, so a huge announcement fails at once
        // instead of after being buffered.
        if (FResponseBytes + E.LiteralSize > FLimits.MaxResponse) {
            Fail("response larger than " + std::to_string(FLimits.MaxResponse) + " octets");
            return false;
        }
        FResponseBytes += E.LiteralSize;
        // FLiteral and FOpen point into FCurrent, so FCurrent must not be replaced or moved until
        // Complete.
        FLiteral = E.Literal;
        FLiteralLeft = E.LiteralSize;
        return true;
    }
    if (!FOpen.empty()) {
        Fail("unbalanced parentheses: a list is still open at the end of the response");
        return false;
    }
    Complete();
    return true;
}

void TImapParser::Complete() {
    // Moves the response out for Next and resets the per-response state, so the next line starts a
    // new response with fresh byte counts.
    FReady.push_back(std::move(FCurrent));
    FCurrent = rImapResponse();
    FInResponse = false;
    FOpen.clear();
    FLineBytes = 0;
    FResponseBytes = 0;
}

// ---- FETCH ----

const rImapValue* FetchItem(const rImapResponse& Response, std::string_view Name) {
    // Looks up a FETCH item by name, in any case, among the one list's name-value pairs; the first
    // match wins and an odd trailing name is ignored. The result points into Response; nothing
    // comes back for anything but an untagged FETCH of that shape.
    if (Response.Kind != rImapResponse::rkUntagged || Response.Name != "FETCH" ||
        Response.Data.size() != 1 || Response.Data[0].Kind != rImapValue::vkList)
        return nullptr;
    const auto& Items = Response.Data[0].Items;
    for (size_t I = 0; I + 1 < Items.size(); I += 2)
        if (Items[I].IsAtom(Name)) return &Items[I + 1];
    return nullptr;
}

std::optional<rImapFetch> ReadFetch(const rImapResponse& Response) {
    // Unlike FetchItem, this also needs the message number and an even item count.
    if (Response.Kind != rImapResponse::rkUntagged || Response.Name != "FETCH" ||
        !Response.HasNumber || Response.Data.size() != 1 ||
        Response.Data[0].Kind != rImapValue::vkList || Response.Data[0].Items.size() % 2 != 0)
        return std::nullopt;
    rImapFetch F;
    F.Sequence = Response.Number;
    const auto& Items = Response.Data[0].Items;
    for (size_t I = 0; I < Items.size(); I += 2) {
        const rImapValue& Name = Items[I];
        const rImapValue& V = Items[I + 1];
        // Item names must be atoms; a number or string in a name slot makes the whole result
        // nothing.
        if (Name.Kind != rImapValue::vkAtom) return std::nullopt;
        // Sets Into only when the value is a number; otherwise the caller returns nothing.
        auto Number = [&](std::optional<uint64_t>& Into) {
            if (V.Kind != rImapValue::vkNumber) return false;
            Into = V.Number;
            return true;
        };
        // Names not matched below are accepted and skipped.
        bool Good = true;
        if (Name.IsAtom("UID"))
            Good = Number(F.Uid);
        else if (Name.IsAtom("RFC822.SIZE"))
            Good = Number(F.Size);
        else if (Name.IsAtom("X-GM-MSGID"))
            Good = Number(F.GmailMessageId);
        else if (Name.IsAtom("MODSEQ")) {
            // MODSEQ comes as a list of one number, e.g. (12345).
            Good = V.Kind == rImapValue::vkList && V.Items.size() == 1 &&
                   V.Items[0].Kind == rImapValue::vkNumber;
            if (Good) F.ModSeq = V.Items[0].Number;
        } else if (Name.IsAtom("FLAGS")) {
            Good = V.Kind == rImapValue::vkList;
            // Flags exists even for an empty list, so "FLAGS ()" is told apart from no FLAGS item
            // at all.
            F.Flags.emplace();
            for (const rImapValue& Flag : V.Items) {
                if (Flag.Kind != rImapValue::vkAtom && Flag.Kind != rImapValue::vkNumber)
                    return std::nullopt;
                // Flag text is kept as sent, with its backslash and case.
                F.Flags->push_back(Flag.Text);
            }
        } else if (Name.IsAtom("INTERNALDATE")) {
            Good = V.Kind == rImapValue::vkString;
            F.InternalDate = V.Text;
        } else if (Name.IsAtom("BODY[HEADER]") || Name.IsAtom("RFC822.HEADER")) {
            // NIL: the server has no header for it; the agent sees an empty one.
            Good = V.Kind == rImapValue::vkString || V.Kind == rImapValue::vkNil;
            F.Header = V.Text;
        } else if (Name.IsAtom("ENVELOPE")) {
            F.Envelope = ReadEnvelope(V);
            Good = F.Envelope.has_value();
            // The pointer is into Response, so it is valid only while Response lives.
            F.EnvelopeTree = &V;
        }
        if (!Good) return std::nullopt;
    }
    // A name given twice leaves the later value in place.
    return F;
}

std::optional<int64_t> ImapDateTime(std::string_view T) {
    // "dd-Mon-yyyy hh:mm:ss +zzzz", the day maybe one digit after a space.
    if (!T.empty() && T[0] == ' ') T.remove_prefix(1);
    // The day is one or two digits before the first dash; after the dash exactly 23 characters,
    // "Mon-yyyy hh:mm:ss +zzzz", must remain with separators at fixed places.
    const size_t Dash = T.find('-');
    if (Dash == std::string_view::npos || Dash == 0 || Dash > 2) return std::nullopt;
    const auto Day = Digits(T.substr(0, Dash));
    T.remove_prefix(Dash + 1);
    if (!Day || T.size() != 23 || T[3] != '-' || T[8] != ' ' || T[11] != ':' || T[14] != ':' ||
        T[17] != ' ' || (T[18] != '+' && T[18] != '-'))
        return std::nullopt;
    const int Month = MonthOf(T.substr(0, 3));
    const auto Year = Digits(T.substr(4, 4));
    const auto H = Digits(T.substr(9, 2)), M = Digits(T.substr(12, 2)), S = Digits(T.substr(15, 2)),
               ZH = Digits(T.substr(19, 2)), ZM = Digits(T.substr(21, 2));
    // Seconds up to 60 leave room for a leap second.
    if (!Month || !Year || !H || !M || !S || !ZH || !ZM || *Day < 1 || *Day > 31 || *H > 23 ||
        *M > 59 || *S > 60 || *ZM > 59)
        return std::nullopt;
    // The zone offset is subtracted to give UTC seconds since the epoch: "+0200" gives Zone 7200,
    // so 12:00 local becomes 10:00 UTC.
    const int64_t Zone = int64_t(*ZH * 3600 + *ZM * 60) * (T[18] == '-' ? -1 : 1);
    return DaysFromCivil(int64_t(*Year), unsigned(Month), unsigned(*Day)) * 86400 +
           int64_t(*H * 3600 + *M * 60 + *S) - Zone;
}

// ---- Commands ----

TImapCommand& TImapCommand::Raw(std::string Text) {
    // Raw text goes on the line exactly as given, with no quoting.
    FArgs.push_back({false, std::move(Text)});
    return *this;
}

TImapCommand& TImapCommand::String(std::string Text) {
    // Marked for quoting: Render picks atom, quoted string or literal through ImapQuoting.
    FArgs.push_back({true, std::move(Text)});
    return *this;
}

EImapQuoting ImapQuoting(std::string_view Text) {
    // Empty text and the word NIL cannot be atoms, as they would read as nothing or as NIL; they
    // go quoted instead.
    bool Atom = !Text.empty() && !SameText(Text, "NIL");
    for (char C : Text) {
        const unsigned char U = static_cast<unsigned char>(C);
        // CR and LF cannot be in a quoted string; 8-bit text goes as a literal so that no
        // server has to guess its charset. NUL goes as one too, though servers may refuse it.
        if (C == '\r' || C == '\n' || C == '\0' || U >= 0x80) return EImapQuoting::Literal;
        // These only rule out the atom form; a quoted string can still hold them, with '"' and
        // '\\' escaped by ImapQuoted.
        if (U < 0x20 || U == 0x7f || C == '(' || C == ')' || C == '{' || C == ' ' || C == '%' ||
            C == '*' || C == '"' || C == '\\')
            Atom = false;
    }
    return Atom ? EImapQuoting::Atom : EImapQuoting::Quoted;
}

std::string ImapQuoted(std::string_view Text) {
    // Escapes only '"' and '\\' with a backslash, so a"b is written as "a\"b".
    std::string R = "\"";
    for (char C : Text) {
        if (C == '"' || C == '\\') R += '\\';
        R += C;
    }
    return R + "\"";
}

// ---- The queue ----

std::string TImapQueue::NewTag() {
    // Tags are "C" and a counter raised before use, so each tag differs from the ones before it.
    return "C" + std::to_string(++FTagCounter);
}

std::vector<std::string> TImapQueue::Render(const TImapCommand& Command,
                                            const std::string& Tag) const {
    // Splits the command into pieces that may be written without waiting: each synchronizing
    // literal ends a piece after its "{n}" announcement, and the next piece starts with its
    // octets. Flush writes Parts[0], Take one more per "+"; the last piece ends with CRLF.
    std::vector<std::string> Parts;
    std::string Current = Tag + " " + Command.FVerb;
    for (const auto& A : Command.FArgs) {
        Current += ' ';
        if (!A.Quote) {
            Current += A.Text;
            continue;
        }
        switch (ImapQuoting(A.Text)) {
        case EImapQuoting::Atom:
            Current += A.Text;
            break;
        case EImapQuoting::Quoted:
            Current += ImapQuoted(A.Text);
            break;
        case EImapQuoting::Literal:
            // LITERAL+ allows non-synchronizing literals of any size, LITERAL- only up to 4096
            // octets; "{5+}" needs no "+" from the server.
            if (FLiteralPlus || (FLiteralMinus && A.Text.size() <= 4096)) {
                Current += "{" + std::to_string(A.Text.size()) + "+}\r\n" + A.Text;
            } else {
                // The rest waits for the server's "+": it goes in the next part.
                Current += "{" + std::to_string(A.Text.size()) + "}\r\n";
                Parts.push_back(std::move(Current));
                // Without either capability, a 5-octet argument to LOGIN gives the parts "C1 LOGIN
                // {5}\r\n" and then the octets with the rest of the line.
                Current = A.Text;
            }
            break;
        }
    }
    Parts.push_back(Current + "\r\n");
    return Parts;
}

void TImapQueue::TakeCapabilities(const rImapResponse& Response) {
    // An untagged CAPABILITY response or a CAPABILITY response code, as in a greeting or a login
    // OK, replaces the known set; other responses leave it alone. Only LITERAL+, LITERAL- and
    // SASL-IR are tracked.
    const std::vector<rImapValue>* List = nullptr;
    if (Response.Kind == rImapResponse::rkUntagged && Response.Name == "CAPABILITY")
        List = &Response.Data;
    else if (Response.Code == "CAPABILITY")
        List = &Response.CodeArgs;
    if (!List) return;
    // Reset first, so a later list that drops an extension turns it off.
    FLiteralPlus = FLiteralMinus = FSaslIr = false;
    for (const rImapValue& V : *List) {
        if (V.IsAtom("LITERAL+")) FLiteralPlus = true;
        if (V.IsAtom("LITERAL-")) FLiteralMinus = true;
        if (V.IsAtom("SASL-IR")) FSaslIr = true;
    }
}

std::string TImapQueue::Send(const TImapCommand& Command) {
    // The tag is returned at once so the caller can match the completion, though the command may
    // still wait in FWaiting.
    rPending P;
    P.Tag = NewTag();
    // The verb is kept upper-cased for the completion.
    P.Verb = UpperCase(Command.FVerb);
    P.Parts = Render(Command, P.Tag);
    P.Alone = Command.FAlone;
    std::string Tag = P.Tag;
    Enqueue(std::move(P));
    return Tag;
}

std::string TImapQueue::Authenticate(const std::string& Mechanism,
                                     std::optional<std::string> Initial, TImapSaslStep Step) {
    rPending P;
    P.Tag = NewTag();
    P.Verb = "AUTHENTICATE";
    P.Auth = true;
    P.Step = std::move(Step);
    std::string Line = P.Tag + " AUTHENTICATE " + Mechanism;
    // With SASL-IR the initial response goes on the command line, an empty one as "="; without it
    // the initial response is held and sent on the first "+", and Step answers the challenges
    // after that.
    if (Initial && FSaslIr)
        Line += " " + (Initial->empty() ? std::string("=") : Base64Encode(*Initial));
    else
        P.Initial = std::move(Initial);
    P.Parts = {Line + "\r\n"};
    std::string Tag = P.Tag;
    Enqueue(std::move(P));
    return Tag;
}

std::string TImapQueue::Idle() {
    // IDLE holds the line until DONE is written, so nothing queued after it goes out meanwhile.
    rPending P;
    P.Tag = NewTag();
    P.Verb = "IDLE";
    P.Idle = true;
    P.Parts = {P.Tag + " IDLE\r\n"};
    std::string Tag = P.Tag;
    Enqueue(std::move(P));
    return Tag;
}

void TImapQueue::Done() {
    // Every IDLE not yet ended, sent or still waiting, is marked; DONE is written now only for a
    // last sent IDLE the server has accepted, otherwise Take writes it when that IDLE's "+"
    // arrives.
    for (auto* Q : {&FSent, &FWaiting})
        for (rPending& P : *Q)
            if (P.Idle && !P.DoneSent) P.DoneWanted = true;
    if (!FSent.empty()) {
        rPending& Last = FSent.back();
        if (Last.Idle && Last.IdleAccepted && !Last.DoneSent) {
            FOutput += "DONE\r\n";
            Last.DoneSent = true;
            // With DONE written the IDLE no longer holds the line, so commands queued behind it go
            // out now.
            Flush();
        }
    }
}

bool TImapQueue::Idling() const {
    // True only between the server's "+" and DONE for the IDLE sent last.
    return !FSent.empty() && FSent.back().Idle && FSent.back().IdleAccepted &&
           !FSent.back().DoneSent;
}

std::string TImapQueue::TakeOutput() {
    // Hands over all text written so far and leaves the buffer empty; it must go to the server in
    // this order.
    std::string Out;
    Out.swap(FOutput);
    return Out;
}

void TImapQueue::Enqueue(rPending Command) {
    // Commands go out strictly in the order they were queued.
    FWaiting.push_back(std::move(Command));
    Flush();
}

bool TImapQueue::HoldsLine(const rPending& P) const {
    // A command holds the line while parts wait for a "+", through the whole AUTHENTICATE
    // exchange, and until IDLE is ended with DONE; nothing more may be written then.
    return P.NextPart < P.Parts.size() || P.Auth || (P.Idle && !P.DoneSent);
}

void TImapQueue::Flush() {
    // Pipelines: a waiting command is written right after the last sent one unless that one holds
    // the line or either is Alone; an Alone command waits for FSent to empty and blocks later ones
    // until it completes.
    while (!FWaiting.empty() && !Failed()) {
        if (!FSent.empty() &&
            (HoldsLine(FSent.back()) || FSent.back().Alone || FWaiting.front().Alone))
            return;
        rPending P = std::move(FWaiting.front());
        FWaiting.pop_front();
        // FirstUntagged is the index, in the whole untagged stream, of the first response that can
        // belong to this command.
        P.FirstUntagged = FUntaggedBase + FRecent.size();
        // Only the first part goes out now; Take writes the rest.
        FOutput += P.Parts[0];
        P.NextPart = 1;
        FSent.push_back(std::move(P));
    }
}

bool TImapQueue::Fail(const std::string& Why) {
    if (FError.empty()) FError = Why;
    return false;
}

void TImapQueue::TrimUntagged() {
    // FRecent holds the untagged responses from index FUntaggedBase on; those older than every
    // outstanding command's FirstUntagged are dropped, all of them when FSent is empty.
    uint64_t Oldest = FUntaggedBase + FRecent.size();
    for (const rPending& P : FSent)
        Oldest = std::min(Oldest, P.FirstUntagged);
    while (FUntaggedBase < Oldest && !FRecent.empty()) {
        FRecent.pop_front();
        ++FUntaggedBase;
    }
}

bool TImapQueue::Take(rImapResponse Response) {
    if (Failed()) return false;
    // Capabilities are read from every response before its kind is handled.
    TakeCapabilities(Response);
    switch (Response.Kind) {
    case rImapResponse::rkContinuation: {
        // Only the last sent command can be waiting for a "+", since Flush writes nothing after
        // one that holds the line.
        if (FSent.empty() || !HoldsLine(FSent.back()))
            return Fail("continuation request while no command waits for one");
        rPending& P = FSent.back();
        if (P.NextPart < P.Parts.size()) {
            FOutput += P.Parts[P.NextPart++];
        } else if (P.Auth) {
            if (P.Initial) {
                // The held initial response answers the first challenge, whatever that challenge
                // holds.
                FOutput += Base64Encode(*P.Initial) + "\r\n";
                P.Initial.reset();
            } else {
                std::optional<std::string> Answer;
                bool Readable = true;
                std::string Challenge;
                try {
                    Challenge = TUTF8Decoder::DecodeBase64(Response.Text);
                } catch (const std::exception&) {
                    Readable = false;
                }
                if (Readable && P.Step) Answer = P.Step(Challenge);
                // A challenge we cannot read or answer cancels the exchange; the server
                // then completes the command with BAD.
                FOutput += Answer ? Base64Encode(*Answer) + "\r\n" : std::string("*\r\n");
            }
        } else {
            // IDLE: HoldsLine says DONE has not been written yet.
            if (P.IdleAccepted) return Fail("second continuation request during IDLE");
            P.IdleAccepted = true;
            if (P.DoneWanted) {
                FOutput += "DONE\r\n";
                P.DoneSent = true;
            }
        }
        Flush();
        return true;
    }
    case rImapResponse::rkUntagged: {
        // Shared so one response can go to NextUntagged and into every completion that covers it.
        auto Shared = std::make_shared<const rImapResponse>(std::move(Response));
        FUntaggedOut.push_back(Shared);
        // With nothing outstanding no completion can claim it, so only the index moves on.
        if (FSent.empty())
            ++FUntaggedBase;
        else
            FRecent.push_back(std::move(Shared));
        return true;
    }
    case rImapResponse::rkTagged: {
        // Tags are matched against all sent commands, so completions may come in any order.
        auto It = std::find_if(FSent.begin(), FSent.end(),
                               [&](const rPending& P) { return P.Tag == Response.Tag; });
        if (It == FSent.end())
            return Fail("tagged reply " + Response.Tag + " to no outstanding command");
        rImapCompletion C;
        C.Tag = It->Tag;
        C.Verb = It->Verb;
        // Every untagged response since this command was written, including ones that belong to
        // commands sent before it.
        for (uint64_t I = It->FirstUntagged; I < FUntaggedBase + FRecent.size(); ++I)
            C.Untagged.push_back(FRecent[size_t(I - FUntaggedBase)]);
        C.Status = std::move(Response);
        FSent.erase(It);
        FCompleted.push_back(std::move(C));
        // Erasing the command may leave older untagged responses unneeded by any outstanding
        // command; TrimUntagged drops them.
        TrimUntagged();
        // A command that still held the line (a literal the server refused, AUTHENTICATE,
        // IDLE) has let it go: what waited behind it is written now.
        Flush();
        return true;
    }
    }
    return true;
}

bool TImapQueue::NextCompletion(rImapCompletion& Out) {
    // Completions come out in the order their tagged replies arrived.
    if (FCompleted.empty()) return false;
    Out = std::move(FCompleted.front());
    FCompleted.pop_front();
    return true;
}

bool TImapQueue::NextUntagged(std::shared_ptr<const rImapResponse>& Out) {
    // Each untagged response is handed out here once, in arrival order, whether or not a
    // completion also carries it.
    if (FUntaggedOut.empty()) return false;
    Out = std::move(FUntaggedOut.front());
    FUntaggedOut.pop_front();
    return true;
}
