// Listforge: fills the whitelist from the addresses found in any file.
#include "fListforge.h"

int main(int argc, char* argv[]) {
    return ListforgeMain(argc, argv);
}
