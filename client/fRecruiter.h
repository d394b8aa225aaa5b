// TRecruiter: the recruiter window, which edits the recruitment message and its settings
// ("Recruit.Ini"), and the sender of challenge and recruitment mail.
//
// Entry point of a mail check (the POP3 session's StartChallenges):
//
//     if (!TRecruiter::Current()) {
//         TRecruiter R(Account.SmtpHost, 25, RecruitFile, RecruitMsgType, HoldTime);
//         R.SendChallenges(ChallengeList, Account.EmailAddress, Account.Serial, LoginText,
//                          ResponseChoice == rmChallengeResponse);
//     }
//
// SendChallenges never raises for SMTP trouble (a failed sender is tried again at the next
// check); it raises only when the recruitment file cannot be read in recruitment mode. It
// lets window messages run, so the caller must tolerate re-entry while it works.
#pragma once

#include <QDialog>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mail/uReturnPostage.h"
#include "platform/uSmtpClient.h"
#include "platform/uTlsSecurity.h"

class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class TChallengeProgress;
class TIniFile;
class TRadioGroup;
class TSaveStringList;
class TVxEditValue;

constexpr const char* RecruitIniName = "Recruit.Ini";
constexpr const char* RecruiterCaption = "Recruiter and Challenge Sender";
// A run answers at most this many senders; the rest wait for the next mail check.
constexpr int MaxChallengesPerRun = 50;

// The port challenges and recruitment mail go to: port 25 of the account's SMTP host, or,
// when the account reaches its provider over TLS or STARTTLS, the account's own SMTP port
// (a TLS greeting on port 25 would fail every time).
int ChallengeSmtpPort(TSecurity Security, int RemoteSmtpPort);

class TRecruiter : public QDialog {
    Q_OBJECT
public:
    // Raises the file error of RecruitFile only when it exists but cannot be read; a missing
    // file leaves the editor empty, so the message can be written here in the first place.
    TRecruiter(const std::string& SmtpHost, int SmtpPort, const std::string& RecruitFile,
               int TextFormat, int HoldDays, QWidget* Parent = nullptr);
    ~TRecruiter() override;

    // The one recruiter of the client while it exists (null otherwise).
    static TRecruiter* Current();

    std::string RecruitFile;
    std::string SmtpHost;
    int SmtpPort = 25;
    // The account's "SMTP Security": TLS from the first byte, STARTTLS required, or (None) the
    // opportunistic STARTTLS the sender always used.
    TSecurity SmtpSecurity = secNone;
    int HoldDays = 3;
    // The most challenges of one day, counted over every account's sent list (0: no limit).
    int DailyCap = 0;
    std::string CapturedLogin; // "<" user ">" password; never shown or logged
    // An account whose provider takes only OAuth2 tokens: the sender logs in to the account's
    // SMTP server as OAuth2User with a token from OAuth2Token (AfterRejection: a new one,
    // fetched once when the server refuses the first), whatever the outgoing server option
    // says, unless it names a server of its own (option 2). A refusal that a new token does
    // not mend goes to OnSignInRefused with the reason.
    std::function<std::string(bool AfterRejection)> OAuth2Token;
    std::string OAuth2User;
    std::function<void(const std::string& Reason)> OnSignInRefused;
    std::string ProgramFolder;
    std::unique_ptr<TReturnPostage> Composer;

    void ReadRecruitSettings();
    void WriteRecruitSettings();
    bool ConnectSmtp();
    bool SendOne(const std::string& From, const std::string& To, const std::string& Subject);
    void DisconnectSmtp();
    void SendChallenges(const std::vector<std::string>& Entries, const std::string& OwnAddress,
                        int AccountSerial, const std::string& CapturedLogin, bool ChallengeMode);
    void SendChallenges(const TSaveStringList& Entries, const std::string& OwnAddress,
                        int AccountSerial, const std::string& CapturedLogin, bool ChallengeMode);

    // Shows the window modally as the client's button does; on closing asks "Save Changes?"
    // when the text was edited and writes Recruit.Ini.
    void ShowModal();
    // A sending run is under way (the buttons must not take this recruiter then).
    bool Running() const { return FRunning; }
    // 0 plain text, 1 HTML.
    int TextFormat() const;
    // Loads RecruitFile into the editor; raises Exception when it cannot be read, or when it
    // is missing and MustExist is set (a missing file otherwise gives an empty editor).
    void LoadRecruitFile(bool MustExist = false);
    SmtpClient& Smtp() { return FSmtp; }
    // The progress window of the current run, if it is still open.
    TChallengeProgress* Progress() const;

    // controls
    QLabel* Label1 = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QPushButton* Button1 = nullptr; // "Load Message From File"
    TRadioGroup* rgTextFormat = nullptr;
    TRadioGroup* rgOutGoingServer = nullptr;
    QGroupBox* gbServerToUse = nullptr;
    TVxEditValue* evServerName = nullptr;
    TVxEditValue* evUserName = nullptr;
    TVxEditValue* evPassword = nullptr;

protected:
    void showEvent(QShowEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;

private:
    bool ConnectWithToken();
    void OutgoingServerClicked();
    void LoadMessageClicked();
    void SaveEditor();
    TIniFile& Settings();
    std::string IniPath() const;

    std::unique_ptr<TIniFile> FSettings;
    SmtpClient FSmtp;
    QPointer<TChallengeProgress> FProgress;
    bool FRunning = false;
    bool FClosing = false;
    int FAccountSerial = 0; // the account of the current run
};
