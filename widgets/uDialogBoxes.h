// The real message boxes and file dialogs behind platform's Dialogs service. Every program
// with windows installs them at start; headless runs keep answering from the script.
#pragma once

void InstallDialogBoxes();
