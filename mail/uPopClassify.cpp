// The session's side of the mail check (uMailCheck): the lines of each TOP reply go to the
// check, its stamp headers are read ahead in pipelined replies, the check's steps run after a
// verification and at the e-mail program's QUIT, and the marks of a retrieved message follow
// what the check decided.
#include <mutex>

#include "common/uVxUtil.h"
#include "mail/uClassify.h"
#include "mail/uPopData3.h"

TClassifyHost& TPopHost::Classify() {
    static TClassifyHost Neutral;
    return Neutral;
}

namespace {

bool BeginsWith(const std::string& S, const std::string& Prefix) {
    return S.size() >= Prefix.size() && ComparePrefix(Prefix, S) == 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Verification: one TOP reply line at a time

void TPopData::AnalyseTopLine(const std::string& Line) {
    SessionLog(Line);
    if (Line == ".") {
        FCheck.EndOfMessage();
        ReplyEvent.SetEvent();
        return;
    }
    if (FCheck.TakeLine(Line)) return;
    if (BeginsWith(Line, "+OK")) {
        rMessage& R = FCheck.OpenRecord();
        if (Messages.CurIndex < Messages.Count()) {
            const std::string& ListLine = Messages[Messages.CurIndex];
            const size_t Blank = ListLine.find(' ');
            int Size = 0;
            if (Blank != std::string::npos && TryStrToInt(ListLine.substr(Blank + 1), Size))
                R.Size = Size;
        }
        if (Messages.CurIndex < Messages.UIDs.Count()) R.UID = Messages.UIDs[Messages.CurIndex];
    } else if (BeginsWith(Line, "-ERR")) {
        EndLocalRun();
    } else {
        FCheck.StartHeader(Line);
    }
}

void TPopData::PrefetchStamps(const std::string& Text) {
    // The same stamp and return-postage headers the reading of each message will look at
    // (whole, their continuation lines joined), and none of a message's body lines.
    size_t Start = 0;
    while (FCheck.ValidatesAhead() && Start < Text.size()) {
        size_t End = Text.find('\n', Start);
        if (End == std::string::npos) End = Text.size();
        std::string Line = Text.substr(Start, End - Start);
        Start = End + 1;
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        if (FScan == 0) {
            if (!Line.empty() && Line[0] == '+') FScan = 1;
            continue;
        }
        if (FScan == 2) {
            if (Line == ".") FScan = 0;
            continue;
        }
        if (IsHeaderContinuation(Line) && !FScanHeader.empty()) {
            if (FScanHeader.size() + Line.size() <= MaxHeaderBytes) FScanHeader += Line;
            continue;
        }
        if (!FScanHeader.empty()) {
            std::string Header;
            Header.swap(FScanHeader);
            FCheck.ValidateAhead(Header);
        }
        if (Line == "." || Line.empty()) {
            FScan = Line.empty() ? 2 : 0;
            continue;
        }
        if (BeginsWith(Line, "x-CORVESSA:") || BeginsWith(Line, "x-QRVReturnPost:"))
            FScanHeader = Line.substr(0, MaxHeaderBytes);
    }
}

// ---------------------------------------------------------------------------------------------
// Records taken from the preview list, and the follow-up of a verification

void TPopData::CheckToDelete(int Index) {
    FCheck.CheckToDelete(Index);
}

void TPopData::CheckPending(int Index) {
    FCheck.CheckPending(Index);
}

void TPopData::AfterVerify() {
    FCheck.AfterCheck();
}

// ---------------------------------------------------------------------------------------------
// The e-mail program's QUIT

void TPopData::EndOfSession() {
    TClassifyHost& C = FHost.Classify();
    FHost.ShowWorking();
    FCheck.SaveStamps();
    {
        std::lock_guard<std::recursive_mutex> Lock(PopVerifyLock());
        C.SetCurrentAccount(Acc());
        for (int I = 0; I < static_cast<int>(Messages.Records.size()); ++I)
            CheckToDelete(I);
        FCheck.Conclude(LoginText);
    }
    // The messages the check wants gone are deleted at the provider, one DELE each.
    FCheck.DeleteFlagged([this](int Index) {
        DeleteMsgNo = std::to_string(Index + 1);
        CommandQueue = {lcDelete};
        RunLocalCommands();
    });
    C.DisablePreviewItem();
    if (Messages.ShownCount > 0)
        FHost.ShowMailWaiting();
    else
        FHost.ShowNormal();
    Finished = true;
}

// ---------------------------------------------------------------------------------------------
// The RETR reply filter

std::string TPopData::MarkRetrReply(const std::string& Block) {
    TClassifyHost& C = FHost.Classify();
    const int Handling = C.MsgHandling();
    if (Handling == 2 || Handling == 4) {
        // Nothing of this message is marked: all of it passes, as the rest of a marked one
        // does past its header.
        CmdIndex = 5;
        return Block;
    }
    const int Index = RequestMsgNo - 1;
    if (Index < 0 || static_cast<size_t>(Index) >= Messages.Records.size()) return Block;
    // The status line opens a new reply; later blocks of the same reply keep what its
    // stamp header said.
    if (BeginsWith(Block, "+OK") || BeginsWith(Block, "-ERR")) {
        RetrQuestionable = RetrInStamp = false;
        RetrComment.clear();
        RetrStampLine.clear();
    }
    const rMessage& R = Messages.Records[Index];
    std::string Text = Block;
    if (BeginsWith(Text, "+OK ")) {
        // "+OK <octets> ...": the mail program is told the size of what will arrive.
        std::string Rest = Text.substr(4), Number;
        SplitFirst(Rest, ' ', Number);
        int Octets = 0;
        const size_t LineEnd = Number.find_first_of("\r\n");
        const std::string Digits = Number.substr(0, LineEnd);
        if (!Digits.empty() && TryStrToInt(Digits, Octets) && Octets >= 0)
            Text = "+OK " + std::to_string(Octets + MarkGrowthOf(Index)) +
                   Text.substr(4 + Digits.size());
    }
    rRetrMarkState State{RetrQuestionable, RetrComment, RetrInStamp, RetrStampLine};
    bool BodyReached = false;
    std::string Out =
        MarkRetrBlock(Text, State, R.DisplayNo, R.Category, C.AddHeader(), BodyReached);
    RetrQuestionable = State.Questionable;
    RetrComment = State.Comment;
    RetrInStamp = State.InStamp;
    RetrStampLine = State.StampLine;
    if (BodyReached) CmdIndex = 5;
    return Out;
}

int TPopData::MarkGrowthOf(int Index) {
    TClassifyHost& C = FHost.Classify();
    const int Handling = C.MsgHandling();
    const bool Header = C.AddHeader();
    if (Index < 0 || static_cast<size_t>(Index) >= Messages.Records.size()) return 0;
    // Worked out once per verification (and choice): a listing comes in many blocks.
    if (FGrowth.size() != Messages.Records.size() || FGrowthHandling != Handling ||
        FGrowthHeader != Header) {
        FGrowth.assign(Messages.Records.size(), 0);
        FGrowthHandling = Handling;
        FGrowthHeader = Header;
        for (size_t I = 0; I < Messages.Records.size() && Handling != 2 && Handling != 4; ++I) {
            const rMessage& R = Messages.Records[I];
            if (R.SubjectLine.empty() && !R.Subject.empty())
                // A record read back from the preview file knows its subject only.
                FGrowth[I] = MarkGrowth("Subject: " + R.Subject, false, std::string(), R.DisplayNo,
                                        R.Category, Header);
            else
                FGrowth[I] = MarkGrowth(R.SubjectLine, R.StampBeforeSubject, R.StampComment,
                                        R.DisplayNo, R.Category, Header);
        }
    }
    return FGrowth[Index];
}

rListingView TPopData::ListingView(bool Sizes) {
    rListingView V;
    V.Sizes = Sizes;
    const int Mode = FHost.FilterMode();
    V.Count = 0;
    for (size_t I = 0; I < Messages.Records.size(); ++I) {
        const rMessage& R = Messages.Records[I];
        const int Growth = MarkGrowthOf(static_cast<int>(I));
        if (Sizes) V.Growth.push_back(Growth);
        const bool Listed = Mode == 1 ? R.DisplayNo != 0 : Mode == 2 ? IsHeld(R) : true;
        if (!Listed || ClientDeleted.count(static_cast<int>(I) + 1)) continue;
        ++V.Count;
        V.Octets += static_cast<long long>(R.Size) + Growth;
        V.Grown += Growth;
    }
    return V;
}
