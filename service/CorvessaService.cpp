// CorvessaService: the stand-in for the central service.
#include "uCorvessaService.h"

int main(int argc, char** argv) {
    return RunCorvessaService(argc, argv);
}
