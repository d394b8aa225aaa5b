// Where each family of e-mail programs plugs its handler into the table. A row that returns
// nullptr lists no accounts and refuses to install, uninstall or verify any.
#include "configure/uEudoraPegasus.h"
#include "configure/uInstallers.h"
#include "configure/uNetscape.h"
#include "configure/uOutlook.h"

std::unique_ptr<TMailHandler> CreateMailHandler(int Row) {
    switch (Row) {
    case 0: // Outlook Express
        return std::make_unique<TOutlookHandler>(okExpress);
    case 1: // Outlook 9x
        return std::make_unique<TOutlookHandler>(ok9x);
    case 2: // Outlook 200x
        return std::make_unique<TOutlookHandler>(ok200x);
    case 3: // XP Outlook
        return std::make_unique<TOutlookHandler>(okXP);
    case 4: // XPb Outlook
        return std::make_unique<TOutlookHandler>(okXPb);
    case 5: // Eudora
        return std::make_unique<TEudoraHandler>();
    case 6: // Pegasus Mail
        return std::make_unique<TPegasusHandler>();
    case 7: // Netscape Messenger
        return std::make_unique<TNetscape4Handler>();
    case 8: // Mozilla, Netscape 6/7
        return std::make_unique<TNetscape67Handler>();
    case 9: // Thunderbird
        return std::make_unique<TThunderbirdHandler>();
    default:
        return nullptr;
    }
}
