/*
 * Program entry point: the command line goes to RunConfigure, and its result becomes the exit
 * code.
 */
#include "configure/uConfigureApp.h"

int main(int argc, char** argv) {
    return RunConfigure(argc, argv);
}
