// Pendview: the Response Manager for senders waiting for validation and the whitelist.
#include "pendview/fResponseMgr.h"

int main(int argc, char* argv[]) {
    return PendviewMain(argc, argv);
}
