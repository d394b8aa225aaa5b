// Eudora and Pegasus Mail keep their accounts in text files; the registry only says where.
// Eudora: its ini file, one section per personality. Pegasus Mail: PMAIL.ini names two small
// definition files, one for the POP3 server and one for the SMTP server.
#pragma once

#include <string>

#include "configure/uInstallers.h"

class TRegistry;

// The ini file named on Eudora's current command line (Linux path), or "" when there is none.
std::string EudoraIniPath(TRegistry& Reg);
// "Settings" for the dominant personality, else "Persona-" + the personality of the label.
std::string EudoraSection(const std::string& Label);

class TEudoraHandler : public TMailHandler {
public:
    bool Enumerate(TMailHandlerHost& Host, int HandlerIndex) override;
    bool Install(TMailHandlerHost& Host, rAccountVars& Account) override;
    bool Uninstall(TMailHandlerHost& Host, rAccountVars& Account) override;
    bool Verify(TMailHandlerHost& Host, rAccountVars& Account) override;
};

class TPegasusHandler : public TOperationHandler {
public:
    bool Enumerate(TMailHandlerHost& Host, int HandlerIndex) override;

private:
    bool Run(TMailHandlerHost& Host, rAccountVars& Account, TOperation Op) override;
};
