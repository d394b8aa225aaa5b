/*
 * Reads and writes the client settings in the ini file's SERVER, LOCAL and PTEST sections,
 * supplying defaults for missing keys and resetting out-of-range choices to a default. It also
 * maps the mail-handling choice to the message list's filter mode and to whether a preview exists.
 * The two text tables are indexed by the stored MsgHandling and ResponseMessages numbers.
 */
#include "stores/uSettings.h"

#include "platform/uDeployment.h"
#include "platform/uIniFile.h"

// The order matches the stored Msg Handling numbers 0 to 4, which FilterModeOf and
// PreviewAvailableFor also test.
const char* const MsgHandlingTexts[MsgHandlingCount] = {
    "Display Good mail, Automatically delete Badmail",
    "Display Good mail, Hold Bad mail on server",
    "Display Bad mail, Hold Good mail on server",
    "Display All, Mark message subject lines [G], [B], [C], [Q],[W]",
    "Display All  (no filter)",
};

const char* const ResponseChoiceTexts[ResponseChoiceCount] = {
    "None",
    "Send Message to Non-Good Mail Senders",
    "Use Challenge/Response with Whitelist",
};

std::string DefaultServiceHost() {
    return DeploymentValue("CORVESSA_SERVICE_HOST");
}

rClientSettings DefaultClientSettings() {
    rClientSettings S;
    S.Host = DefaultServiceHost();
    return S;
}

void ReadClientSettings(const TIniFile& Ini, rClientSettings& S) {
    // The key names, spaces included, must match those that WriteClientSettings uses, or a saved
    // value would not be read back.
    S.Host = Ini.ReadString("SERVER", "Host", DefaultServiceHost());
    S.AuthPort = Ini.ReadInteger("SERVER", "AuthPort", 2600);
    S.ForewardPort = Ini.ReadInteger("SERVER", "ForewardPort", 2601);
    S.VerifyPort = Ini.ReadInteger("SERVER", "Verify Port", 2602);
    S.TrustPort = Ini.ReadInteger("SERVER", "Trust Port", 2603);

    S.MsgHandling = Ini.ReadInteger("LOCAL", "Msg Handling", 1);
    // A stored choice outside the table, for example 7, falls back to 1 instead of indexing past
    // MsgHandlingTexts.
    if (S.MsgHandling < 0 || S.MsgHandling >= MsgHandlingCount) S.MsgHandling = 1;
    S.AppendToOutgoing = Ini.ReadBool("LOCAL", "AppendToOutgoing", true);
    S.ResponseMessages = Ini.ReadInteger("LOCAL", "Response Messages", rmChallengeResponse);
    if (S.ResponseMessages < 0 || S.ResponseMessages >= ResponseChoiceCount)
        S.ResponseMessages = rmChallengeResponse;
    S.Holdtime = Ini.ReadInteger("LOCAL", "Holdtime", 3);
    // Check Time Limit and the PTEST Flag are read, but WriteClientSettings does not write them,
    // so they come only from the file or from their defaults.
    S.CheckTimeLimit = Ini.ReadInteger("LOCAL", "Check Time Limit", 60);
    S.AddHeader = Ini.ReadBool("LOCAL", "AddHeader", false);
    S.NoDeleteBounce = Ini.ReadBool("LOCAL", "NoDeleteBounce", false);
    S.ChallengePersonsOnly = Ini.ReadBool("LOCAL", "ChallengePersonsOnly", true);
    S.DailyChallengeCap = Ini.ReadInteger("LOCAL", "DailyChallengeCap", DefaultDailyChallengeCap);
    // A cap of 0 is kept; only a negative cap takes the default.
    if (S.DailyChallengeCap < 0) S.DailyChallengeCap = DefaultDailyChallengeCap;
    S.DnsServer = Ini.ReadString("LOCAL", "DnsServer", "");
    S.RecruitmentMessageFile = Ini.ReadString("LOCAL", "Recruitment Message File", "recruit-1.txt");
    S.RecruitMsgType = Ini.ReadInteger("LOCAL", "RecruitMsgType", 1);

    S.PortTestFlag = Ini.ReadBool("PTEST", "Flag", false);
    S.CurrentSkin = Ini.ReadString("LOCAL", "Current Skin", "Desert");
}

void WriteClientSettings(TIniFile& Ini, const rClientSettings& S) {
    // Text values pass through IniSafeValue so that a line break cannot start a new ini line.
    Ini.WriteString("SERVER", "Host", IniSafeValue(S.Host));
    Ini.WriteInteger("SERVER", "AuthPort", S.AuthPort);
    Ini.WriteInteger("SERVER", "ForewardPort", S.ForewardPort);
    Ini.WriteInteger("SERVER", "Verify Port", S.VerifyPort);
    Ini.WriteInteger("SERVER", "Trust Port", S.TrustPort);

    Ini.WriteInteger("LOCAL", "Msg Handling", S.MsgHandling);
    Ini.WriteBool("LOCAL", "AppendToOutgoing", S.AppendToOutgoing);
    Ini.WriteInteger("LOCAL", "Response Messages", S.ResponseMessages);
    Ini.WriteInteger("LOCAL", "Holdtime", S.Holdtime);
    Ini.WriteBool("LOCAL", "AddHeader", S.AddHeader);
    Ini.WriteBool("LOCAL", "NoDeleteBounce", S.NoDeleteBounce);
    Ini.WriteBool("LOCAL", "ChallengePersonsOnly", S.ChallengePersonsOnly);
    Ini.WriteInteger("LOCAL", "DailyChallengeCap", S.DailyChallengeCap);
    Ini.WriteString("LOCAL", "DnsServer", IniSafeValue(S.DnsServer));
    Ini.WriteString("LOCAL", "Recruitment Message File", IniSafeValue(S.RecruitmentMessageFile));
    Ini.WriteInteger("LOCAL", "RecruitMsgType", S.RecruitMsgType);
    Ini.WriteString("LOCAL", "Current Skin", IniSafeValue(S.CurrentSkin));
}

int FilterModeOf(int MsgHandling) {
    // Maps to the message list's filter modes: choices 0 and 1 give mode 1, only the shown
    // messages; choice 2 gives mode 2, only the held ones; and 3, 4 or any other value give mode
    // 0, every message.
    switch (MsgHandling) {
    case 0:
    case 1:
        return 1;
    case 2:
        return 2;
    default:
        return 0;
    }
}

bool PreviewAvailableFor(int MsgHandling) {
    // True only for choices 0 and 1, the ones that FilterModeOf maps to mode 1.
    return MsgHandling == 0 || MsgHandling == 1;
}

std::string IniSafeValue(const std::string& Value) {
    std::string R;
    R.reserve(Value.size());
    // All other characters are kept, so "a\r\nb" gives "ab".
    for (char C : Value)
        if (C != '\r' && C != '\n') R += C;
    return R;
}
