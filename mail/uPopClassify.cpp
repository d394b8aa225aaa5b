// The classification of the provider's messages: what each TOP reply says about its message,
// what happens after a verification and at the e-mail program's QUIT, and the marks of a
// retrieved message. The pure rules live in uClassify; this unit applies them to the
// session's message list, sent list and challenge list.
#include <filesystem>
#include <mutex>
#include <set>

#include "common/uVxUtil.h"
#include "mail/uClassify.h"
#include "mail/uPopData3.h"
#include "mail/uSenderAuth.h"
#include "protocol/uServiceRequests.h"
#include "stores/uSentlist.h"

TClassifyHost& TPopHost::Classify() {
    static TClassifyHost Neutral;
    return Neutral;
}

namespace {

bool BeginsWith(const std::string& S, const std::string& Prefix) {
    return S.size() >= Prefix.size() && ComparePrefix(Prefix, S) == 0;
}

// The record being analysed; the list grows when the LIST reply named more messages than
// the STAT reply announced.
rMessage& CurrentRecord(TMessageList& M) {
    if (M.CurIndex < 0) M.CurIndex = 0;
    if (static_cast<size_t>(M.CurIndex) >= M.Records.size()) M.Records.resize(M.CurIndex + 1);
    return M.Records[M.CurIndex];
}

void Show(TMessageList& M, rMessage& R) {
    ++M.ShownCount;
    R.DisplayNo = M.ShownCount;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Verification: one TOP reply line at a time

namespace {

// Where a folded header stops growing: a provider sending endless continuation lines gets
// no more memory than this.
constexpr size_t MaxTopHeader = 64 * 1024;

bool IsContinuation(const std::string& Line) {
    return !Line.empty() && (Line[0] == ' ' || Line[0] == '\t');
}

} // namespace

void TPopData::FlushTopHeader() {
    if (TopHeader.empty()) return;
    std::string Header, First;
    Header.swap(TopHeader);
    First.swap(TopHeaderFirst);
    ReadTopHeader(Header, First);
}

bool TPopData::SenderKnown() const {
    return !CurSender.empty() && CurSender != "NOADDRESS";
}

void TPopData::AnalyseTopLine(const std::string& Line) {
    auto EndOfHeaders = [this] {
        ClassifySender();
        ConsiderChallenge();
        HeadersDone = true;
        if (!BounceSuspect) {
            // A message whose sender cannot be read is held for the user to decide, never
            // deleted by itself; it is listed under "NOADDRESS".
            rMessage& R = CurrentRecord(Messages);
            if (!SenderSeen && R.Sender.empty()) R.Sender = "NOADDRESS";
            SenderSeen = SubjectSeen = MessageDone = true;
        }
    };
    SessionLog(Line);
    if (Line == ".") {
        if (!HeadersDone) FlushTopHeader();
        const bool Learnt = MessageDone && SubjectSeen && SenderSeen;
        // A message of nothing but headers has no empty line to end them: it is classified
        // at its end, so that it is not left as unknown mail.
        if (!HeadersDone && !Learnt &&
            Messages.CurIndex < static_cast<int>(Messages.Records.size()) &&
            Messages.Records[Messages.CurIndex].Category != '\0')
            EndOfHeaders();
        TopHeader.clear();
        TopHeaderFirst.clear();
        ReplyEvent.SetEvent();
        return;
    }
    if (!HeadersDone && IsContinuation(Line) && !TopHeader.empty()) {
        if (TopHeader.size() + Line.size() <= MaxTopHeader) TopHeader += Line;
        return;
    }
    if (!HeadersDone) FlushTopHeader();
    if (MessageDone && SubjectSeen && SenderSeen) return;
    if (HeadersDone) {
        if (BounceSuspect && Line.find('@') != std::string::npos &&
            MatchBounce(BounceLineAddress(Line))) {
            MessageDone = true;
            BounceSuspect = false;
        }
        return;
    }
    if (Line.empty()) {
        EndOfHeaders();
        return;
    }
    if (BeginsWith(Line, "+OK")) {
        ++Messages.ReadCount;
        rMessage& R = CurrentRecord(Messages);
        R = rMessage{};
        if (Messages.CurIndex < Messages.Count()) {
            const std::string& ListLine = Messages[Messages.CurIndex];
            const size_t Blank = ListLine.find(' ');
            int Size = 0;
            if (Blank != std::string::npos && TryStrToInt(ListLine.substr(Blank + 1), Size))
                R.Size = Size;
        }
        R.Category = 'B';
        if (Messages.CurIndex < Messages.UIDs.Count()) R.UID = Messages.UIDs[Messages.CurIndex];
    } else if (BeginsWith(Line, "-ERR")) {
        EndLocalRun();
    } else {
        // A header: read once all its lines are in.
        TopHeader = Line.substr(0, MaxTopHeader);
        TopHeaderFirst = Line;
    }
}

void TPopData::ReadTopHeader(const std::string& Line, const std::string& FirstLine) {
    if (!SubjectSeen && BeginsWith(Line, "x-CORVESSA:")) {
        // What the marks of the retrieved message will make of its Subject line.
        rMessage& Rec = CurrentRecord(Messages);
        Rec.StampBeforeSubject = true;
        Rec.StampComment = StampComment(Line);
    }
    if (MessageDone && SubjectSeen && SenderSeen) return;
    if (BeginsWith(Line, "Subject:")) {
        const size_t Blank = Line.find(' ');
        CurSubject = Blank == std::string::npos ? std::string() : Line.substr(Blank + 1);
        rMessage& Rec = CurrentRecord(Messages);
        Rec.Subject = CurSubject;
        if (!SubjectSeen) Rec.SubjectLine = FirstLine;
        SubjectSeen = true;
    } else if (BeginsWith(Line, "From:")) {
        ParseFrom(Line);
    } else {
        if (CurNoAnswer.empty()) CurNoAnswer = NoAnswerReason(Line);
        if (BeginsWith(Line, "Received:")) {
            // The topmost header naming a host outside the provider: the one that handed
            // the message over. Those below it could be written by anyone.
            if (CurReceivedIp.empty()) CurReceivedIp = ReceivedFromIp(Line);
        } else if (BeginsWith(Line, "Return-Path:")) {
            CurMailFrom = FromAddress(Line);
        } else if (BeginsWith(Line, "DKIM-Signature:") && CurDkimDomains.size() < 16) {
            CurDkimDomains.push_back(DkimDomain(Line));
        }
        if (!Validated && BeginsWith(Line, "x-Failed-Recipients") && FHost.ResponseChoice() == 2) {
            if (MatchBounce(FailedRecipient(Line))) MessageDone = true;
            return;
        }
        std::string Value = Line, Name;
        SplitFirst(Value, ':', Name);
        const bool Stamp = Name == "x-CORVESSA";
        const bool Postage = Name == "x-QRVReturnPost";
        if (!Stamp && !Postage) return;
        const int R = CheckStamp(TrimText(Value));
        rMessage& Rec = CurrentRecord(Messages);
        if (R == srValid || R == srCommercial) {
            if (Postage) {
                ReturnPostage = true;
                Rec.Category = 'R';
            } else {
                Show(Messages, Rec);
                Rec.Category = R == srCommercial ? 'C' : 'G';
                MessageDone = Validated = true;
            }
        } else if (R == srNoReply) {
            if (FHost.Classify().AskTryLater()) {
                AbortSession();
                MessageDone = true;
                LocalReplyDone();
            } else {
                MessageDone = true;
            }
        }
    }
}

void TPopData::ParseFrom(const std::string& Line) {
    CurSender.clear();
    const std::string A = FromAddress(Line);
    if (!A.empty()) {
        CurSender = A;
        SenderSeen = true;
    } else {
        CurSender = "NOADDRESS";
    }
    CurrentRecord(Messages).Sender = CurSender;
}

void TPopData::PrefetchHeader() {
    std::string Value = FScanHeader, Name;
    FScanHeader.clear();
    SplitFirst(Value, ':', Name);
    Value = TrimText(Value);
    if (Value.empty() || (StampCache && StampCache->Contains(Value))) return;
    try {
        Validations->Start(Value);
    } catch (const EAbort&) {
        throw;
    } catch (const std::exception&) {
        // Asked again, and reported, when the check reaches the message.
    }
}

void TPopData::PrefetchStamps(const std::string& Text) {
    // The same stamp and return-postage headers the reading of each message will look at
    // (whole, their continuation lines joined), and none of a message's body lines.
    size_t Start = 0;
    while (Validations && Start < Text.size()) {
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
        if (IsContinuation(Line) && !FScanHeader.empty()) {
            if (FScanHeader.size() + Line.size() <= MaxTopHeader) FScanHeader += Line;
            continue;
        }
        if (!FScanHeader.empty()) PrefetchHeader();
        if (Line == "." || Line.empty()) {
            FScan = Line.empty() ? 2 : 0;
            continue;
        }
        if (BeginsWith(Line, "x-CORVESSA:") || BeginsWith(Line, "x-QRVReturnPost:"))
            FScanHeader = Line.substr(0, MaxTopHeader);
    }
}

int TPopData::CheckStamp(const std::string& Value) {
    if (StampCache && StampCache->Lookup(Value)) return srValid;
    std::string Reply;
    try {
        Reply =
            Validations ? Validations->Result(Value) : FHost.Classify().ValidateStamp(Acc(), Value);
    } catch (const EAbort&) {
        throw;
    } catch (const std::exception&) {
        return srNoReply;
    }
    if (Reply == "OK" || Reply == "CS") {
        if (StampCache) StampCache->AddStamp(Value);
        return Reply == "OK" ? srValid : srCommercial;
    }
    return srInvalid;
}

bool TPopData::IsBounce() {
    if (CurSender.empty() || CurSender == "NOADDRESS" || CurSubject.empty()) return false;
    rMessage& R = CurrentRecord(Messages);
    if (R.DeleteMark) return true;
    if (!IsBounceMessage(CurSender, CurSubject)) return false;
    BounceSuspect = true;
    Show(Messages, R);
    R.Category = 'I';
    return true;
}

bool TPopData::MatchBounce(const std::string& Address) {
    if (!SentList || !SentList->IsPending(Address)) return false;
    if (FHost.Classify().NoDeleteBounce()) {
        for (rMessage& M : Messages.Records)
            if (SameTextAZ(M.Sender, Address)) M.Category = 'B';
    } else {
        SentList->MarkAndQueue(Address);
    }
    rMessage& R = CurrentRecord(Messages);
    R.DeleteMark = true;
    R.Category = 'I';
    if (R.DisplayNo != 0) {
        R.DisplayNo = 0;
        --Messages.ShownCount;
    }
    return true;
}

void TPopData::ClassifySender() {
    if (Validated && !ReturnPostage) return;
    IsBounce();
    rMessage& R = CurrentRecord(Messages);
    TClassifyHost& C = FHost.Classify();
    if (C.IsWhitelisted(CurSender)) {
        R.Category = 'W';
        Show(Messages, R);
        Validated = MessageDone = true;
        return;
    }
    const std::string A = LowerAZ(TrimText(CurSender));
    if (A.empty() || A == "noaddress") {
        // Nobody to challenge and nothing to tell good mail from bad: the message is held
        // for the user, never deleted by itself, and listed with the other held mail.
        R.Category = 'B';
        R.Reason = "no sender address";
        return;
    }
    if (ReturnPostage) {
        if (SentList && SentList->IsPending(A)) {
            // The sender has answered the challenge; the answer itself goes.
            C.AddToWhitelist(A);
            SentList->Remove(A);
            R.DeleteMark = true;
        } else {
            Show(Messages, R);
        }
        return;
    }
    int Days = 0;
    try {
        Days = SentList ? SentList->DaysSince(A) : 0;
    } catch (const EConvertError&) {
        // A record whose day cannot be read never counts as expired: held mail is kept.
        Days = 0;
    }
    if (Days > FHost.HoldDays()) {
        // The challenge has expired.
        R.DeleteMark = true;
        SentList->Remove(A);
    } else {
        R.Category = NewSenderCategory();
    }
}

void TPopData::ConsiderChallenge() {
    if (Validated || ReturnPostage || !SenderKnown() || IsBounce() ||
        (SentList && SentList->IsPending(CurSender)))
        return;
    rMessage& R = CurrentRecord(Messages);
    const TAccount* A = Acc();
    if ((A && SameTextAZ(CurSender, A->EmailAddress)) || CurSender.find('=') != std::string::npos) {
        R.Category = 'S';
        R.DeleteMark = true;
    } else {
        R.Category = NewSenderCategory();
        if (FHost.Classify().ChallengePersonsOnly()) {
            const std::string Why = NoChallengeReason();
            if (!Why.empty()) {
                // Held as any unknown sender's mail, with the reason for the user to see.
                R.Reason = Why;
                if (R.Category == 'A' || R.Category == 'a') R.Category = 'B';
                return;
            }
            // One challenge answers for all of a sender's messages.
            if (InChallengeList(CurSender)) return;
        }
    }
    ChallengeList.Add("<" + CurSender + ">" + CurSubject);
}

bool TPopData::InChallengeList(const std::string& Address) const {
    for (int E = 0; E < ChallengeList.Count(); ++E)
        if (SameTextAZ(ChallengeEntryAddress(ChallengeList[E]), Address)) return true;
    return false;
}

std::string TPopData::NoChallengeReason() {
    if (!CurNoAnswer.empty()) return CurNoAnswer;
    if (TDnsResolver* Dns = FHost.Classify().Resolver()) {
        // The host may have made a new resolver for a changed server setting.
        if (!SessionDns || SessionDns->Inner() != Dns)
            SessionDns = std::make_unique<TSessionResolver>(*Dns);
        std::string Forged = ForgedSenderReason(
            *SessionDns, {CurReceivedIp, CurMailFrom, CurSender, CurDkimDomains});
        if (!Forged.empty()) return Forged;
    }
    const int Cap = FHost.Classify().DailyChallengeCap();
    if (Cap > 0 && !InChallengeList(CurSender)) {
        // Those sent today and those this check is about to send.
        std::set<std::string> Listed;
        for (int E = 0; E < ChallengeList.Count(); ++E)
            Listed.insert(LowerAZ(ChallengeEntryAddress(ChallengeList[E])));
        const int Sent = SentList ? SentList->CountSentOn(Today()) : 0;
        if (Sent + static_cast<int>(Listed.size()) >= Cap)
            return "daily challenge limit: " + std::to_string(Cap);
    }
    return std::string();
}

char TPopData::NewSenderCategory() {
    return NewSenderCategoryOf(FHost.Classify().MsgHandling(), FHost.ResponseChoice());
}

// ---------------------------------------------------------------------------------------------
// Records taken from the preview list, and the follow-up of a verification

void TPopData::CheckToDelete(int Index) {
    if (Index < 0 || static_cast<size_t>(Index) >= Messages.Records.size() || !SentList) return;
    rMessage& R = Messages.Records[Index];
    if (R.Category != 'F' &&
        SentList->DeleteList.IndexOf(TSentlist::MakeKey(R.Sender, FAccountSerial)) >= 0)
        R.DeleteMark = true;
}

void TPopData::CheckPending(int Index) {
    if (Index < 0 || static_cast<size_t>(Index) >= Messages.Records.size() || !SentList) return;
    rMessage& R = Messages.Records[Index];
    if (!R.DeleteMark && SentList->IsPending(R.Sender) &&
        std::string("BCFGISW").find(R.Category) == std::string::npos && R.Category != '\0')
        R.Category = 'P';
}

void TPopData::AfterVerify() {
    if (!SentList) return;
    TClassifyHost& C = FHost.Classify();
    SentList->Load(FAccountSerial);
    for (size_t I = 0; I < Messages.Records.size(); ++I) {
        rMessage& R = Messages.Records[I];
        if (R.Category == 'F') {
            SentList->Remove(R.Sender);
            SentList->Unqueue(R.Sender);
            R.DeleteMark = false;
            Show(Messages, R);
            Messages.Renumber();
        } else if (R.Category == 'W' && !C.IsWhitelisted(R.Sender)) {
            C.AddToWhitelist(R.Sender);
            SentList->Remove(R.Sender);
            if (R.DisplayNo == 0) Show(Messages, R);
        }
        int Found = -1;
        for (int E = 0; E < ChallengeList.Count(); ++E) {
            if (SameTextAZ(ChallengeEntryAddress(ChallengeList[E]), R.Sender)) {
                Found = E;
                break;
            }
        }
        const bool Challenge = R.Category == 'A' || R.Category == 'a';
        if (Found >= 0 && !Challenge)
            ChallengeList.Delete(Found);
        else if (Found < 0 && Challenge)
            ChallengeList.Add("<" + R.Sender + ">" + R.Subject);
    }
    SentList->Flush();
    for (rMessage& R : Messages.Records) {
        if (R.DisplayNo != 0 || R.Category == 'R') continue;
        if (C.IsWhitelisted(R.Sender)) {
            Show(Messages, R);
            R.Category = 'W';
            SentList->Remove(R.Sender);
        }
    }
    Messages.Renumber();
    SentList->Flush();
}

// ---------------------------------------------------------------------------------------------
// The e-mail program's QUIT

void TPopData::EndOfSession() {
    TClassifyHost& C = FHost.Classify();
    FHost.ShowWorking();
    if (StampCache) {
        try {
            StampCache->SaveStamps();
        } catch (const std::exception& E) {
            // The session's release saves again; the check itself goes on.
            FHost.ReportError(E);
        }
    }
    {
        std::lock_guard<std::recursive_mutex> Lock(PopVerifyLock());
        C.SetCurrentAccount(Acc());
        for (int I = 0; I < static_cast<int>(Messages.Records.size()); ++I)
            CheckToDelete(I);
        if (SentList) {
            SentList->ClearQueue(FAccountSerial);
            SentList->Flush();
        }
        const int Response = FHost.ResponseChoice();
        const int Handling = C.MsgHandling();
        if ((ChallengeList.Count() > 0 && Response == 1 && Handling != 4) ||
            (Response == 2 && Handling == 1))
            StartChallenges();
    }
    DeleteFlagged();
    C.DisablePreviewItem();
    if (Messages.ShownCount > 0)
        FHost.ShowMailWaiting();
    else
        FHost.ShowNormal();
    Finished = true;
}

void TPopData::StartChallenges() {
    for (int E = ChallengeList.Count() - 1; E >= 0; --E) {
        const std::string A = ChallengeEntryAddress(ChallengeList[E]);
        // No challenge can reach a sender without an address (a record held as "NOADDRESS").
        bool Drop = A.find('@') == std::string::npos;
        for (const rMessage& R : Messages.Records)
            if (!Drop && R.DeleteMark && SameTextAZ(R.Sender, A)) Drop = true;
        if (Drop) ChallengeList.Delete(E);
    }
    if (ChallengeList.Count() == 0) return;
    TClassifyHost& C = FHost.Classify();
    std::string File = C.RecruitmentFile();
    if (File.empty()) {
        File = FHost.Folder() + "/recruit-1.txt";
        C.SetRecruitmentFile(File);
    }
    // A plain file name lies in the program folder.
    if (!std::filesystem::path(File).is_absolute()) File = FHost.Folder() + "/" + File;
    std::error_code Ec;
    if (!std::filesystem::exists(File, Ec) && FHost.ResponseChoice() == 1) {
        C.ShowMessage("Send Recruitment Message Option Disabled.\r\n"
                      "A recruitement message file must be created.");
        C.SetResponseChoice(0);
        return;
    }
    if (C.RecruiterExists()) return;
    TAccount* A = Acc();
    if (!A) return;
    C.SendChallenges(*A, ChallengeList, File, FHost.HoldDays(), LoginText,
                     FHost.ResponseChoice() == 2);
}

void TPopData::DeleteFlagged() {
    if (!SentList) return;
    SentList->Load(FAccountSerial);
    const bool AutoDelete = FHost.ResponseChoice() != 2 && FHost.Classify().MsgHandling() == 0;
    for (size_t I = 0; I < Messages.Records.size(); ++I) {
        const rMessage& R = Messages.Records[I];
        // A record without a category was never analysed (the provider refused its TOP): it
        // is not known to be bad mail, so only its own delete mark could remove it.
        // Nor is a message whose sender could not be read: the user decides about it.
        const bool Held = AutoDelete && R.DisplayNo == 0 && R.Category != '\0' &&
                          !R.Sender.empty() && !SameTextAZ(R.Sender, "NOADDRESS");
        if (!Held && !R.DeleteMark) continue;
        SentList->Mark(R.Sender);
        DeleteMsgNo = std::to_string(I + 1);
        CommandQueue = {lcDelete};
        RunLocalCommands();
    }
    SentList->Flush();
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
