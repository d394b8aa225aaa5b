// What a POP3 session knows about the provider's mailbox: the message list with its display
// numbering, the stamp cache of the account (".vmg") and the account's preview file (".pvw").
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/uStringListFix.h"

struct rMessage {
    std::string Sender; // "NOADDRESS" when the From header held none; empty when none was read
    std::string UID;
    std::string Subject;
    int DisplayNo = 0; // 0 = held, not shown
    int Size = 0;
    char Category = '\0';
    bool DeleteMark = false;
    bool Seen = false;
    // Why a message that would have had a challenge got none (a list, an automatic sender,
    // the daily limit...), for the user to see; empty otherwise. Stored as the preview line's
    // last field, which older lines do not have.
    std::string Reason;
    // In memory only, not in the preview file: the Subject header's first line as the
    // provider sent it, and the comment of a stamp line standing before it. The marks of a
    // retrieved message change that line, so the sizes the mail program is told grow by as
    // much (uClassify's MarkGrowth).
    std::string SubjectLine;
    bool StampBeforeSubject = false;
    std::string StampComment;
    bool operator==(const rMessage&) const = default;
};

using TDynamicMessageArray = std::vector<rMessage>;

// A held message: read and not shown. A record never read (no category: the check ran out of
// time, or the provider refused its TOP) is neither shown nor held; it waits for the next
// check, unseen by the mail program in every filter mode that filters.
inline bool IsHeld(const rMessage& M) {
    return M.DisplayNo == 0 && M.Category != '\0';
}

// Where a store reports a problem it does not raise (the client passes WriteErrorLog).
using TErrorSink = std::function<void(const std::string&)>;

// Filter modes: 0 every message under its provider number, 1 only the shown messages,
// 2 only the held ones.
class TMessageList : public TSaveStringList {
public:
    TMessageList() = default;

    TDynamicMessageArray Records;
    int ReadCount = 0;
    int ShownCount = 0;
    int HiddenCount = 0;
    long long TotalSize = 0; // wider than a message size: mailboxes pass 2 GB
    long long ShownSize = 0;
    long long HiddenSize = 0;
    int CurIndex = 0;
    TSaveStringList UIDs;

    void Reset(int N);
    void Renumber();
    // Copies the preview record of message I + 1: same UID and the size of its LIST line.
    bool TakeFromPreview(const TDynamicMessageArray& Preview, int I);
    // Whether TakeFromPreview (Preview, I) would find a record, changing nothing.
    bool InPreview(const TDynamicMessageArray& Preview, int I) const;
    int DisplayToServer(int FilterMode, int N) const;
    int ServerToDisplay(int FilterMode, int M) const;
};

// Stamp values the service has confirmed for an account. Each entry remembers whether it
// was met in this session; only those survive a save, unless the session's RSET is pending.
class TStampCache {
public:
    // ResetSeen tells whether the owning session has an RSET pending; empty = no session.
    TStampCache(const std::string& Folder, const std::string& AccountName,
                std::function<bool()> ResetSeen = {}, TErrorSink OnError = {});
    ~TStampCache(); // saves; a failed save goes to OnError

    TStampCache(const TStampCache&) = delete;
    TStampCache& operator=(const TStampCache&) = delete;

    std::string AccountName; // cleaned
    std::string FileName;

    bool Lookup(const std::string& Value);
    void AddStamp(const std::string& Value);
    void LoadStamps();
    void SaveStamps(); // EFileWrite when the file cannot be written whole
    void Prune();
    int Count() const { return static_cast<int>(FEntries.size()); }
    bool Contains(const std::string& Value) const;

private:
    struct TLess {
        bool operator()(const std::string& A, const std::string& B) const;
    };
    std::map<std::string, int, TLess> FEntries; // value -> 1 when met in this session
    std::function<bool()> FResetSeen;
    TErrorSink FOnError;
};

// File names of an account's stores in Folder.
std::string StampFileName(const std::string& Folder, const std::string& AccountName);
std::string PreviewFileName(const std::string& Folder, const std::string& AccountName);

// One preview-file line of a record, and a line back to a record (EConvertError when a
// number or flag field is unreadable).
std::string PreviewLine(const rMessage& M);
rMessage ParsePreviewLine(const std::string& Line);

// Fills Preview from the account's preview file when Preview is empty and the file exists;
// a bad file goes to OnError and leaves Preview empty.
void ReadPreviewFile(const std::string& Folder, const std::string& AccountName,
                     TDynamicMessageArray& Preview, const TErrorSink& OnError);
// The messages of every account's preview file in Folder that are held without a challenge
// for a reason (a list, an automatic sender, a forged sender, the daily limit), in file
// order; an unreadable file or line is skipped.
TDynamicMessageArray HeldWithoutChallenge(const std::string& Folder);
// Writes Preview to the preview file, or deletes the file when Preview is empty. A write
// error goes to OnError and leaves the old file as it was.
void WritePreviewFile(const std::string& Folder, const std::string& AccountName,
                      const TDynamicMessageArray& Preview, const TErrorSink& OnError);
