// The mail check: the pure rules of uClassify applied to a message list, a sent list and a
// challenge list, one header block at a time.
#include "mail/uMailCheck.h"

#include <filesystem>
#include <set>

#include "common/uErrors.h"
#include "common/uVxUtil.h"
#include "mail/uAccounts.h"
#include "mail/uClassify.h"
#include "mail/uSenderAuth.h"
#include "platform/uErrorLog.h"
#include "protocol/uServiceRequests.h"

namespace {

bool BeginsWith(const std::string& S, const std::string& Prefix) {
    return S.size() >= Prefix.size() && ComparePrefix(Prefix, S) == 0;
}

} // namespace

TMailCheck::TMailCheck(TMailCheckHost& Host, TMessageList& Messages,
                       std::function<TAccount*()> Account)
    : FHost(Host), FMessages(Messages), FAccount(std::move(Account)) {
    ChallengeList.SetSorted(true);
    ChallengeList.SetDuplicates(dupIgnore);
}

TMailCheck::~TMailCheck() {
    Close();
}

void TMailCheck::Open(const std::string& AccountName, int AccountSerial,
                      std::function<bool()> ResetSeen) {
    FAccountSerial = AccountSerial;
    const std::string Folder = FHost.Folder();
    StampCache =
        std::make_unique<TStampCache>(Folder, AccountName, std::move(ResetSeen),
                                      [](const std::string& Text) { WriteErrorLog(Text); });
    SentList = std::make_unique<TSentlist>(Folder, FHost.HoldDays());
    try {
        SentList->Load(0);
        SentList->PurgeAccounts(FHost.GetSerials());
    } catch (const std::exception& E) {
        FHost.ReportError(E);
    }
    ChallengeList.Clear();
}

void TMailCheck::Close() {
    try {
        StampCache.reset();
    } catch (...) {
        LogSwallowed("mail check, stamp cache at the end");
    }
}

rMessage& TMailCheck::Current() {
    // The list grows when the listing named more messages than the mailbox announced.
    if (FMessages.CurIndex < 0) FMessages.CurIndex = 0;
    if (static_cast<size_t>(FMessages.CurIndex) >= FMessages.Records.size())
        FMessages.Records.resize(FMessages.CurIndex + 1);
    return FMessages.Records[FMessages.CurIndex];
}

void TMailCheck::Show(rMessage& R) {
    ++FMessages.ShownCount;
    R.DisplayNo = FMessages.ShownCount;
}

// ---------------------------------------------------------------------------------------------
// A check and its validations

void TMailCheck::BeginCheck() {
    try {
        Validations = FHost.Classify().ValidationWindow(FAccount());
    } catch (const std::exception&) {
        // No window to be had: each stamp is asked about on its own, and reported there.
        Validations.reset();
    }
    if (SentList) SentList->Load(FAccountSerial);
    ChallengeList.Clear();
}

void TMailCheck::EndCheck() {
    Validations.reset();
}

void TMailCheck::ValidateAhead(const std::string& Header) {
    if (!Validations) return;
    std::string Value = Header, Name;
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

// ---------------------------------------------------------------------------------------------
// One message, line by line

void TMailCheck::StartMessage(int Index) {
    CurSender.clear();
    CurSubject.clear();
    CurNoAnswer.clear();
    CurReceivedIp.clear();
    CurMailFrom.clear();
    CurDkimDomains.clear();
    SubjectSeen = SenderSeen = Validated = HeadersDone = BounceSuspect = ReturnPostage =
        MessageDone = false;
    FMessages.CurIndex = Index;
}

rMessage& TMailCheck::OpenRecord() {
    ++FMessages.ReadCount;
    rMessage& R = Current();
    R = rMessage{};
    R.Category = 'B';
    return R;
}

void TMailCheck::EndOfHeaders() {
    ClassifySender();
    ConsiderChallenge();
    HeadersDone = true;
    if (!BounceSuspect) {
        // A message whose sender cannot be read is held for the user to decide, never
        // deleted by itself; it is listed under "NOADDRESS".
        rMessage& R = Current();
        if (!SenderSeen && R.Sender.empty()) R.Sender = "NOADDRESS";
        SenderSeen = SubjectSeen = MessageDone = true;
    }
}

bool TMailCheck::TakeLine(const std::string& Line) {
    if (!HeadersDone && IsHeaderContinuation(Line) && !TopHeader.empty()) {
        if (TopHeader.size() + Line.size() <= MaxHeaderBytes) TopHeader += Line;
        return true;
    }
    if (!HeadersDone) FlushTopHeader();
    if (MessageDone && SubjectSeen && SenderSeen) return true;
    if (HeadersDone) {
        if (BounceSuspect && Line.find('@') != std::string::npos &&
            MatchBounce(BounceLineAddress(Line))) {
            MessageDone = true;
            BounceSuspect = false;
        }
        return true;
    }
    if (Line.empty()) {
        EndOfHeaders();
        return true;
    }
    return false;
}

void TMailCheck::StartHeader(const std::string& Line) {
    // A header: read once all its lines are in.
    TopHeader = Line.substr(0, MaxHeaderBytes);
    TopHeaderFirst = Line;
}

void TMailCheck::EndOfMessage() {
    if (!HeadersDone) FlushTopHeader();
    const bool Learnt = MessageDone && SubjectSeen && SenderSeen;
    // A message of nothing but headers has no empty line to end them: it is classified at
    // its end, so that it is not left as unknown mail.
    if (!HeadersDone && !Learnt &&
        FMessages.CurIndex < static_cast<int>(FMessages.Records.size()) &&
        FMessages.Records[FMessages.CurIndex].Category != '\0')
        EndOfHeaders();
    TopHeader.clear();
    TopHeaderFirst.clear();
}

rMessage& TMailCheck::CheckHeader(int Index, const std::string& Block) {
    StartMessage(Index);
    OpenRecord();
    size_t Start = 0;
    while (Start < Block.size()) {
        size_t End = Block.find('\n', Start);
        if (End == std::string::npos) End = Block.size();
        std::string Line = Block.substr(Start, End - Start);
        Start = End + 1;
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        ReadLine(Line);
    }
    EndOfMessage();
    return FMessages.Records[Index];
}

void TMailCheck::FlushTopHeader() {
    if (TopHeader.empty()) return;
    std::string Header, First;
    Header.swap(TopHeader);
    First.swap(TopHeaderFirst);
    ReadTopHeader(Header, First);
}

bool TMailCheck::SenderKnown() const {
    return !CurSender.empty() && CurSender != "NOADDRESS";
}

void TMailCheck::ReadTopHeader(const std::string& Line, const std::string& FirstLine) {
    if (!SubjectSeen && BeginsWith(Line, "x-CORVESSA:")) {
        // What the marks of the retrieved message will make of its Subject line.
        rMessage& Rec = Current();
        Rec.StampBeforeSubject = true;
        Rec.StampComment = StampComment(Line);
    }
    if (MessageDone && SubjectSeen && SenderSeen) return;
    if (BeginsWith(Line, "Subject:")) {
        const size_t Blank = Line.find(' ');
        CurSubject = Blank == std::string::npos ? std::string() : Line.substr(Blank + 1);
        rMessage& Rec = Current();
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
        rMessage& Rec = Current();
        if (R == srValid || R == srCommercial) {
            if (Postage) {
                ReturnPostage = true;
                Rec.Category = 'R';
            } else {
                Show(Rec);
                Rec.Category = R == srCommercial ? 'C' : 'G';
                MessageDone = Validated = true;
            }
        } else if (R == srNoReply) {
            if (FHost.Classify().AskTryLater() && OnGiveUp) OnGiveUp();
            MessageDone = true;
        }
    }
}

void TMailCheck::ParseFrom(const std::string& Line) {
    CurSender.clear();
    const std::string A = FromAddress(Line);
    if (!A.empty()) {
        CurSender = A;
        SenderSeen = true;
    } else {
        CurSender = "NOADDRESS";
    }
    Current().Sender = CurSender;
}

int TMailCheck::CheckStamp(const std::string& Value) {
    if (StampCache && StampCache->Lookup(Value)) return srValid;
    std::string Reply;
    try {
        Reply = Validations ? Validations->Result(Value)
                            : FHost.Classify().ValidateStamp(FAccount(), Value);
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

bool TMailCheck::IsBounce() {
    if (CurSender.empty() || CurSender == "NOADDRESS" || CurSubject.empty()) return false;
    rMessage& R = Current();
    if (R.DeleteMark) return true;
    if (!IsBounceMessage(CurSender, CurSubject)) return false;
    BounceSuspect = true;
    Show(R);
    R.Category = 'I';
    return true;
}

bool TMailCheck::MatchBounce(const std::string& Address) {
    if (!SentList || !SentList->IsPending(Address)) return false;
    if (FHost.Classify().NoDeleteBounce()) {
        for (rMessage& M : FMessages.Records)
            if (SameTextAZ(M.Sender, Address)) M.Category = 'B';
    } else {
        SentList->MarkAndQueue(Address);
    }
    rMessage& R = Current();
    R.DeleteMark = true;
    R.Category = 'I';
    if (R.DisplayNo != 0) {
        R.DisplayNo = 0;
        --FMessages.ShownCount;
    }
    return true;
}

void TMailCheck::ClassifySender() {
    if (Validated && !ReturnPostage) return;
    IsBounce();
    rMessage& R = Current();
    TClassifyHost& C = FHost.Classify();
    if (C.IsWhitelisted(CurSender)) {
        R.Category = 'W';
        Show(R);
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
            Show(R);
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

void TMailCheck::ConsiderChallenge() {
    if (Validated || ReturnPostage || !SenderKnown() || IsBounce() ||
        (SentList && SentList->IsPending(CurSender)))
        return;
    rMessage& R = Current();
    const TAccount* A = FAccount();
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

bool TMailCheck::InChallengeList(const std::string& Address) const {
    for (int E = 0; E < ChallengeList.Count(); ++E)
        if (SameTextAZ(ChallengeEntryAddress(ChallengeList[E]), Address)) return true;
    return false;
}

std::string TMailCheck::NoChallengeReason() {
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

char TMailCheck::NewSenderCategory() {
    return NewSenderCategoryOf(FHost.Classify().MsgHandling(), FHost.ResponseChoice());
}

// ---------------------------------------------------------------------------------------------
// Records taken from the preview list, and the follow-up of a check

void TMailCheck::CheckToDelete(int Index) {
    if (Index < 0 || static_cast<size_t>(Index) >= FMessages.Records.size() || !SentList) return;
    rMessage& R = FMessages.Records[Index];
    if (R.Category != 'F' &&
        SentList->DeleteList.IndexOf(TSentlist::MakeKey(R.Sender, FAccountSerial)) >= 0)
        R.DeleteMark = true;
}

void TMailCheck::CheckPending(int Index) {
    if (Index < 0 || static_cast<size_t>(Index) >= FMessages.Records.size() || !SentList) return;
    rMessage& R = FMessages.Records[Index];
    if (!R.DeleteMark && SentList->IsPending(R.Sender) &&
        std::string("BCFGISW").find(R.Category) == std::string::npos && R.Category != '\0')
        R.Category = 'P';
}

void TMailCheck::AfterCheck() {
    if (!SentList) return;
    TClassifyHost& C = FHost.Classify();
    SentList->Load(FAccountSerial);
    for (size_t I = 0; I < FMessages.Records.size(); ++I) {
        rMessage& R = FMessages.Records[I];
        if (R.Category == 'F') {
            SentList->Remove(R.Sender);
            SentList->Unqueue(R.Sender);
            R.DeleteMark = false;
            Show(R);
            FMessages.Renumber();
        } else if (R.Category == 'W' && !C.IsWhitelisted(R.Sender)) {
            C.AddToWhitelist(R.Sender);
            SentList->Remove(R.Sender);
            if (R.DisplayNo == 0) Show(R);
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
    for (rMessage& R : FMessages.Records) {
        if (R.DisplayNo != 0 || R.Category == 'R') continue;
        if (C.IsWhitelisted(R.Sender)) {
            Show(R);
            R.Category = 'W';
            SentList->Remove(R.Sender);
        }
    }
    FMessages.Renumber();
    SentList->Flush();
}

// ---------------------------------------------------------------------------------------------
// The mail program is done

void TMailCheck::SaveStamps() {
    if (!StampCache) return;
    try {
        StampCache->SaveStamps();
    } catch (const std::exception& E) {
        // The cache saves again when it is closed; the check itself goes on.
        FHost.ReportError(E);
    }
}

void TMailCheck::Conclude(const std::string& LoginText) {
    TClassifyHost& C = FHost.Classify();
    if (SentList) {
        SentList->ClearQueue(FAccountSerial);
        SentList->Flush();
    }
    const int Response = FHost.ResponseChoice();
    const int Handling = C.MsgHandling();
    if ((ChallengeList.Count() > 0 && Response == 1 && Handling != 4) ||
        (Response == 2 && Handling == 1))
        StartChallenges(LoginText);
}

void TMailCheck::StartChallenges(const std::string& LoginText) {
    for (int E = ChallengeList.Count() - 1; E >= 0; --E) {
        const std::string A = ChallengeEntryAddress(ChallengeList[E]);
        // No challenge can reach a sender without an address (a record held as "NOADDRESS").
        bool Drop = A.find('@') == std::string::npos;
        for (const rMessage& R : FMessages.Records)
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
    TAccount* A = FAccount();
    if (!A) return;
    C.SendChallenges(*A, ChallengeList, File, FHost.HoldDays(), LoginText,
                     FHost.ResponseChoice() == 2);
}

void TMailCheck::DeleteFlagged(const std::function<void(int Index)>& Delete) {
    if (!SentList) return;
    SentList->Load(FAccountSerial);
    const bool AutoDelete = FHost.ResponseChoice() != 2 && FHost.Classify().MsgHandling() == 0;
    for (size_t I = 0; I < FMessages.Records.size(); ++I) {
        const rMessage& R = FMessages.Records[I];
        // A record without a category was never analysed (the provider refused its TOP): it
        // is not known to be bad mail, so only its own delete mark could remove it.
        // Nor is a message whose sender could not be read: the user decides about it.
        const bool Held = AutoDelete && R.DisplayNo == 0 && R.Category != '\0' &&
                          !R.Sender.empty() && !SameTextAZ(R.Sender, "NOADDRESS");
        if (!Held && !R.DeleteMark) continue;
        SentList->Mark(R.Sender);
        Delete(static_cast<int>(I));
    }
    SentList->Flush();
}
