// Shared string, number, path and file routines used by every program.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/uErrors.h"
#include "common/uEvent.h"

using TStringVector = std::vector<std::string>;

std::string StripToNumber(const std::string& S);
int NumberTextToInt(const std::string& S);      // EConvertError on failure
double NumberTextToFloat(const std::string& S); // EConvertError on failure
double RoundToDigits(int Digits, double X);     // halves to even
void SplitFirst(std::string& S, char Delim, std::string& Head);
std::string TrimLeadingChar(char Ch, const std::string& S);
// S without leading and trailing blanks and control characters (every byte up to " ").
std::string TrimText(const std::string& S);
// S without leading and trailing blanks and tabs only.
std::string TrimBlanks(const std::string& S);
// Whether S holds an ASCII control character (below " ", or DEL).
bool HasControl(std::string_view S);
// Whether S begins with all of Prefix: exactly, or regardless of the case of letters.
bool StartsWith(std::string_view S, std::string_view Prefix);
bool StartsText(std::string_view S, std::string_view Prefix);
// Whether Path names an existing regular file.
bool FileExists(const std::string& Path);
// Day numbers: whole days since 30 December 1899 (1 January 2007 is 39083), of a calendar
// date, of the local date of Time, and of today.
int CivilDayNumber(int Year, int Month, int Day);
int DayNumber(std::time_t Time);
int Today();
// "&", "<", ">", '"' and "'" as character references.
std::string HtmlEscape(const std::string& S);
// Every byte outside letters, digits, "-", ".", "_", "~" and "@" as %XX.
std::string UrlEncode(const std::string& S);
std::string RemoveChars(const std::string& S, const std::string& Chars);
std::string TrimTrailingLineBreaks(const std::string& S);
std::string RemoveFirst(const std::string& Sub, const std::string& S);
int ComparePrefix(const std::string& A, const std::string& B);
int IndexOfPrefix(const TStringVector& List, const std::string& S);
bool FindPrefix(const TStringVector& List, const std::string& S, int& Index);
void TextToLines(const std::string& Text, TStringVector& List);
std::string ParentPath(const std::string& Path, int Levels); // "/" and "\" both separate
bool IsNumberText(const std::string& S);
std::string ScrambleText(const std::string& S);
std::string UnscrambleText(const std::string& S);
std::string GetFileVersionText();
// IgnoreCase: file names compare without regard to case, as on the systems that wrote them.
std::string FindFileInTree(const std::string& Dir, const std::string& Name,
                           bool IgnoreCase = false);
bool ShellDelete(const std::string& Path); // file, folder, or wildcard mask in the last component
std::string GetLoginName();

// Lets pending window messages run; the GUI layer installs QCoreApplication::processEvents.
using TMessagePump = std::function<void()>;
void SetMessagePump(TMessagePump Pump);
void ProcessMessages();

// Shows the "SYSTEM ERROR:" text of a routine that ran out of memory before it aborts the
// current operation; the GUI layer installs a message box. Without one the text goes to stderr.
using TSystemErrorHandler = std::function<void(const std::string& Text)>;
void SetSystemErrorHandler(TSystemErrorHandler Handler);

// Waits for Event while window messages keep running; EWaitTimeOut(Message) on time-out.
void WaitForEventOrFail(TEvent& Event, int Seconds, const std::string& Message);
