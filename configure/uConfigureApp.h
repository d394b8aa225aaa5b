// Configure's process: start-up, the main window's life and the exit code.
#pragma once

int RunConfigure(int argc, char** argv);
