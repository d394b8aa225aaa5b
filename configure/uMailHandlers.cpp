// Where each family of e-mail programs plugs its handler into the table. A row that returns
// nullptr lists no accounts and refuses to install, uninstall or verify any.
#include "uInstallers.h"

std::unique_ptr<TMailHandler> CreateMailHandler(int Row) {
    switch (Row) {
    case 0: // Outlook Express
    case 1: // Outlook 9x
    case 2: // Outlook 200x
    case 3: // XP Outlook
    case 4: // XPb Outlook
    case 5: // Eudora
    case 6: // Pegasus Mail
    case 7: // Netscape Messenger
    case 8: // Mozilla, Netscape 6/7
    case 9: // Thunderbird
    default:
        return nullptr;
    }
}
