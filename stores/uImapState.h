// The durable state of an IMAP account's agent, in the program folder beside the other
// account files: IMAP-<serial>.state (what the agent has seen and chosen) and
// IMAP-<serial>.journal (the moves it has sent and not yet seen answered).
//
// The state file is a few "Key=Value" lines, written whole (temporary file, fsync, rename),
// so a reader sees the old file or the new one and never a mix. Unknown lines are skipped,
// so a newer agent's file still reads.
//
// The journal is append-only, one line per record, each line written and synced before
// the agent goes on:
//   move <TAB> id <TAB> source <TAB> target <TAB> uidvalidity <TAB> uid <TAB> fingerprint
//   done <TAB> id <TAB> new uid (0 where the server gave none)
// A move is written before the command is sent and closed by "done" when its reply came.
// After a crash the moves without "done" are the ones whose outcome is unknown; the agent
// finds each by its fingerprint and finishes or forgets it.
//
// Text fields are kept byte for byte (blanks and UTF-8 as they are); "%", control bytes
// and DEL are written as %XX, so no field can break a line or hold a TAB.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/uErrors.h"

std::string ImapStatePath(const std::string& Folder, int Serial);   // Folder/IMAP-<n>.state
std::string ImapJournalPath(const std::string& Folder, int Serial); // Folder/IMAP-<n>.journal

// A UIDVALIDITY or UID of 0 means "not known yet"; servers never give 0.
struct rImapState {
    std::uint32_t InboxUidValidity = 0;
    std::uint32_t InboxLastUid = 0; // the last INBOX message the agent has dealt with
    std::string InboxLastDate;      // its INTERNALDATE, as the server wrote it
    std::string HeldFolder;         // the folder held mail goes to, once chosen
    std::uint32_t HeldUidValidity = 0;
    std::uint32_t SentUidValidity = 0; // the last UID means nothing without it
    std::uint32_t SentLastUid = 0;
    bool FirstRunDone = false;
    // Set by Load when a known key held a value that could not be read; that value kept
    // its default. The agent then treats the numbers as unknown rather than trusting them.
    bool Damaged = false;

    // Reads Path; a missing or unreadable file gives the defaults (first run not done).
    void Load(const std::string& Path);
    // Writes Path whole. EFileWrite when it cannot be written; the old file then stays.
    void Save(const std::string& Path) const;
    // The held folder is chosen once: Name is taken only while none is kept. Returns the
    // folder in use.
    const std::string& ChooseHeldFolder(const std::string& Name);
};

bool operator==(const rImapState& A, const rImapState& B);

// One move the agent sent (or was about to send).
struct rImapMove {
    std::uint64_t Id = 0;
    std::string Source;
    std::string Target;
    std::uint32_t UidValidity = 0; // of the source folder
    std::uint32_t Uid = 0;         // in the source folder
    std::string Fingerprint;       // made by the agent; kept exactly
};

bool operator==(const rImapMove& A, const rImapMove& B);

class TImapJournal {
public:
    // Opens (or makes) the journal and reads it. A torn last line is cut off so that the
    // next record starts on a line of its own. EFileWrite when the file cannot be opened.
    explicit TImapJournal(std::string Path);
    ~TImapJournal();
    TImapJournal(const TImapJournal&) = delete;
    TImapJournal& operator=(const TImapJournal&) = delete;

    const std::string& Path() const { return FPath; }

    // The moves not closed, in the order they were written.
    const std::vector<rImapMove>& Pending() const { return FPending; }

    // Writes a move and syncs it; returns its id. Call before sending the command.
    // EFileWrite when it cannot be written whole: the command must not be sent then.
    std::uint64_t Begin(const std::string& Source, const std::string& Target,
                        std::uint32_t UidValidity, std::uint32_t Uid,
                        const std::string& Fingerprint);
    // Closes a move once its reply came (NewUid from COPYUID, or 0). When no move stays
    // open the file is emptied. False for an id that is not open. EFileWrite on a failed
    // write.
    bool Done(std::uint64_t Id, std::uint32_t NewUid = 0);
    // Drops the closed moves from the file: empties it when none is open, else writes the
    // open ones to a new file renamed over it.
    void Compact();

private:
    void Append(const std::string& Line);
    void Read();

    std::string FPath;
    int FFd = -1;
    std::uint64_t FSize = 0; // where the last whole line ends
    std::uint64_t FNextId = 1;
    bool FHasClosed = false; // the file holds moves that are closed
    bool FBroken = false;    // a failed write could not be taken back; nothing more is written
    std::vector<rImapMove> FPending;
};
