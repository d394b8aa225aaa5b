// The diagnostic display of the Advanced page: progress traces of the relays and sessions,
// recorded only when the client was started with "SHOW". Without a desktop each recorded
// line also goes to standard error as "diag: <line>".
#pragma once

#include <QPlainTextEdit>
#include <string>

class TDiagnosticDisplay : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int MaxLines = 5000;

    explicit TDiagnosticDisplay(QWidget* Parent = nullptr);

    // Recording follows the "SHOW" argument, not whether the window is on screen.
    bool Recording = false;

    // Appends Text as a line; a display already holding more than MaxLines lines is emptied
    // first. Passwords in the text are masked.
    void ShowDiagnostic(const std::string& Text);
    int LineCount() const;
    // Writes the lines to FileName, CR LF ended; false when the file cannot be written.
    bool SaveLines(const std::string& FileName) const;
};

// Replaces the secret of every POP3 PASS/APOP and SMTP AUTH command in Text by "****", so
// that a trace never shows a password.
std::string MaskSecrets(const std::string& Text);
