// Listforge: fills the whitelist from the addresses found in any file.
#include "listforge/fListforge.h"

int main(int argc, char* argv[]) {
    return ListforgeMain(argc, argv);
}
