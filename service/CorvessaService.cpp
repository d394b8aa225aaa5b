// CorvessaService: the stand-in for the central service.
#include "service/uCorvessaService.h"

int main(int argc, char** argv) {
    return RunCorvessaService(argc, argv);
}
