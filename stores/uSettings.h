// The client's settings file "CorvessaClient.Ini": every key with its default, read and
// written in one place so that the window, the sessions and the other programs agree.
#pragma once

#include <string>

class TIniFile;

constexpr const char* SettingsFileName = "CorvessaClient.Ini";
constexpr const char* AccountsFileName = "FNAccounts.Ini";

// The five message-handling choices; the index is the stored value.
constexpr int MsgHandlingCount = 5;
extern const char* const MsgHandlingTexts[MsgHandlingCount];
// The three automatic response choices.
constexpr int ResponseChoiceCount = 3;
extern const char* const ResponseChoiceTexts[ResponseChoiceCount];
constexpr int rmNone = 0;
constexpr int rmSendMessage = 1;
constexpr int rmChallengeResponse = 2;

constexpr int DefaultDailyChallengeCap = 50;

struct rClientSettings {
    // SERVER
    std::string Host;
    int AuthPort = 2600;
    int ForewardPort = 2601;
    int VerifyPort = 2602;
    int TrustPort = 2603;
    // LOCAL
    int MsgHandling = 1;
    bool AppendToOutgoing = true;
    int ResponseMessages = rmChallengeResponse;
    int Holdtime = 3;
    // Seconds a mail check may keep the mail program waiting; the messages not read by then
    // are read at the next check. 0: no limit.
    int CheckTimeLimit = 60;
    bool AddHeader = false;
    bool NoDeleteBounce = false;
    // No challenge to lists, automatic senders, bounces and forged senders, and at most one
    // per sender per hold period and DailyChallengeCap a day. On for every install, old or new:
    // a missing key means on.
    bool ChallengePersonsOnly = true;
    int DailyChallengeCap = DefaultDailyChallengeCap;
    // Where senders' domains are looked up ("host:port"); empty: CORVESSA_DNS_SERVER, else
    // the system's resolver.
    std::string DnsServer;
    std::string RecruitmentMessageFile = "recruit-1.txt";
    int RecruitMsgType = 1;
    std::string CurrentSkin = "Desert";
    // PTEST (read only; Configure's port test writes it)
    bool PortTestFlag = false;
};

std::string DefaultServiceHost();
rClientSettings DefaultClientSettings();
// Reads every key, each missing key giving its default.
void ReadClientSettings(const TIniFile& Ini, rClientSettings& S);
// Writes SERVER and LOCAL in their fixed order; never the PTEST section.
void WriteClientSettings(TIniFile& Ini, const rClientSettings& S);

// Filter mode consulted by the POP sessions: 1 shows good mail, 2 bad mail, 0 everything.
int FilterModeOf(int MsgHandling);
// The tray preview only makes sense when good mail is shown and bad mail held or deleted.
bool PreviewAvailableFor(int MsgHandling);

// Text typed by a person that goes into an ini file: a line break would start a new key or
// section, so every CR and LF is dropped.
std::string IniSafeValue(const std::string& Value);
