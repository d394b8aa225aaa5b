/*
 * Builds the table of supported e-mail programs and forwards each row's four steps to the handler
 * CreateMailHandler gives it. When a row has no handler, all four steps return false without
 * touching anything.
 */
#include "configure/uInstallers.h"

bool TInstallers::Enumerate(TMailHandlerHost& Host, int HandlerIndex) {
    // Short-circuit evaluation means Handler is only called when it exists.
    return Handler && Handler->Enumerate(Host, HandlerIndex);
}

bool TInstallers::Install(TMailHandlerHost& Host, rAccountVars& Account) {
    return Handler && Handler->Install(Host, Account);
}

bool TInstallers::Uninstall(TMailHandlerHost& Host, rAccountVars& Account) {
    return Handler && Handler->Uninstall(Host, Account);
}

bool TInstallers::Verify(TMailHandlerHost& Host, rAccountVars& Account) {
    return Handler && Handler->Verify(Host, Account);
}

TInstallerTable CreateInstallerTable() {
    struct rRow {
        const char* Vendor;
        const char* Product;
        const char* SubKey;
        const char* WindowClass;
        uint8_t CloseKind;
        std::vector<std::string> ProcessNames;
    };
    // The array has InstallerRowCount elements, so an extra initializer fails to compile.
    const rRow Rows[InstallerRowCount] = {
        {"Microsoft",
         "Outlook Express",
         "Internet Account Manager",
         "OutlookExpressHiddenWindow",
         ckPostQuit,
         {"msimn.exe"}},
        {"Microsoft", "Outlook 9x", "Office", "rctrl_renwd32", ckManual, {"outlook.exe"}},
        {"Microsoft",
         "Outlook 200x",
         "Office\\Outlook\\OMI Account Manager",
         "rctrl_renwnd32",
         ckManual,
         {"outlook.exe"}},
        {"Microsoft",
         "XP Outlook",
         "Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles\\Outlook",
         "mspim_wnd32",
         ckPostQuit,
         {"outlook.exe"}},
        {"Microsoft",
         "XPb Outlook",
         "Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles\\Microsoft Outlook "
         "Internet Settings",
         "mspim_wnd32",
         ckPostQuit,
         {"outlook.exe"}},
        {"Qualcomm", "Eudora", "Eudora", "EudoraMainWindow", ckPostQuit, {"eudora.exe"}},
        {"Pegasus Mail", "Pegasus", "BaseDir", "FRAME", ckPostQuit, {"winpm-32.exe", "winpm.exe"}},
        {"Netscape",
         "Messenger",
         "Netscape Navigator",
         "aHiddenFrameClass",
         ckPostQuit,
         {"netscape", "netscape.exe", "netscp.exe"}},
        {"Mozilla",
         "Netscape 6/7",
         "",
         "Netscape6MessageWindow",
         ckPostQuit,
         {"mozilla", "mozilla-bin", "mozilla.exe", "seamonkey", "seamonkey-bin", "netscp6.exe"}},
        {"Mozilla",
         "Thunderbird",
         "Mozilla ThunderBird",
         "ThunderbirdMessageWindow",
         ckPostQuit,
         {"thunderbird", "thunderbird-bin", "thunderbird.exe"}},
    };
    // Reserving room up front saves the vector from growing while the rows are added.
    TInstallerTable Table;
    Table.reserve(InstallerRowCount);
    for (int I = 0; I < InstallerRowCount; ++I) {
        TInstallers Row;
        Row.Vendor = Rows[I].Vendor;
        Row.Product = Rows[I].Product;
        Row.SubKey = Rows[I].SubKey;
        Row.WindowClass = Rows[I].WindowClass;
        Row.CloseKind = Rows[I].CloseKind;
        Row.ProcessNames = Rows[I].ProcessNames;
        Row.Handler = CreateMailHandler(I);
        // The row is moved because Handler is a unique_ptr, which makes TInstallers impossible to
        // copy.
        Table.push_back(std::move(Row));
    }
    return Table;
}
