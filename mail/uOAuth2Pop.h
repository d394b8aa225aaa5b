// The POP3 session of an account whose provider takes only OAuth2 tokens. Until the mail
// program is logged in, the session answers it itself: USER/PASS or AUTH PLAIN/LOGIN are
// checked against the account's local password, and the provider is logged in to with the
// current access token (a fresh one once more when the provider refuses): by XOAUTH2, or by
// OAUTHBEARER where the provider's CAPA lists that and not XOAUTH2.
// From then on the session is an ordinary one, mailbox check and all.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "mail/uPopData3.h"

// What such a session needs of the client.
struct rOAuth2Login {
    std::string LocalPasswordHash;
    // A current access token; AfterRejection asks for a new one. Raises EOAuth2 (and
    // EOAuth2SignInNeeded when only a new sign-in helps).
    std::function<std::string(bool AfterRejection)> Token;
};

class TOAuth2PopData : public TPopData {
public:
    TOAuth2PopData(void* HandlerArg, TPopHost& Host) : TPopData(HandlerArg, Host) {}
    static std::shared_ptr<TOAuth2PopData> Create(void* HandlerArg, TPopHost& Host,
                                                  rOAuth2Login Login);

    void ClientData(std::string& Text, bool& Forward) override;
    void ServerData(std::string& Text, bool& Forward) override;

    // The reply a mail program gets when the provider refuses the token (also shown in the
    // tray): it names the account and what to do.
    std::string SignInAgainText() const;

private:
    enum TStep { stCommand, stPlain, stLoginUser, stLoginPass };
    // Handles the mail program's whole lines in turn; a line behind one whose login the
    // provider has yet to answer waits for that answer.
    void TakeClientLines();
    void ClientLine(const std::string& Line);
    void Login(const std::string& User, const std::string& Password);
    void ProviderLogin();
    void SendAuth(const std::string& Token);
    void ServerLine(const std::string& Line);
    void CapaLine(const std::string& Line);

    rOAuth2Login FLogin;
    bool FLoggedIn = false;
    bool FAwaiting = false; // the provider has our CAPA or AUTH and has not answered for good
    // The provider's CAPA before the first login: none asked yet, status line due, in the list.
    enum TCapa { caNone, caStatus, caList, caDone };
    TCapa FCapa = caNone;
    std::string FListed;                // the mechanisms of its SASL line
    bool FListsPipelining = false;      // the list names PIPELINING
    std::string FMechanism = "XOAUTH2"; // what our AUTH speaks
    bool FRetried = false;
    TStep FStep = stCommand;
    std::string FUser;
    std::string FClientTail, FServerTail;
};

// The relay's handler class for the POP3 listener of such an account.
THandlerClass OAuth2PopHandlerClass(TPopHost* Host, rOAuth2Login Login);
