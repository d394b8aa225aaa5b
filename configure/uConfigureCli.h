// Configure without its window: commands for people and scripts that list, install and
// uninstall the accounts of the e-mail programs and keep manual accounts, each through the
// same steps as the window's buttons. Nothing waits for a person: dialogs answer from
// CORVESSA_ANSWERS or their default button and write their "dialog:" line to standard error.
#pragma once

#include <string>
#include <vector>

class TFennickConfigure;

// True when the first parameter is a command of the command line ("account", "autostart",
// "help", "--help", "-h"), not one of the window's modes.
bool IsConfigureCommand(const std::vector<std::string>& Args);

// The text of "Configure --help".
std::string ConfigureUsage();

// Exit codes: 0 done, 1 the step failed (the reason on standard error), 2 a bad command line.
enum : int { cliDone = 0, cliFailed = 1, cliUsage = 2 };

// Runs Args (the parameters after the program name) on Window, which must not be shown.
// What was done goes to standard output, errors to standard error.
int RunConfigureCommand(const std::vector<std::string>& Args, TFennickConfigure& Window);
