/*
 * Entry point: hands the command line to RunClient and exits with its result.
 */
#include "client/uClientStart.h"

int main(int Argc, char** Argv) {
    return RunClient(Argc, Argv);
}
