/*
 * Shows diagnostic trace lines in a read-only, unwrapped text view, and hides POP3 and SMTP
 * secrets before any line is shown or echoed. ShowDiagnostic passes each line through MaskSecrets.
 * When the view already holds more than MaxLines lines it is emptied, then the line is appended
 * and, without a desktop, also handed to Dialogs::DiagLine. SaveLines writes the current lines
 * out, and MaskSecrets scans text with two helpers that test word starts and case-blind prefixes.
 */
#include "client/fDiagnostic.h"

#include <QFile>
#include <QTextBlock>
#include <cctype>

#include "platform/uDialogs.h"

TDiagnosticDisplay::TDiagnosticDisplay(QWidget* Parent) : QPlainTextEdit(Parent) {
    setObjectName("mmDiagnostic");
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setToolTip("Diagnostic display mainly for customer service use.");
}

int TDiagnosticDisplay::LineCount() const {
    // An empty document still has one block, so without this test an empty display would count as
    // 1 line.
    if (document()->isEmpty()) return 0;
    return document()->blockCount();
}

void TDiagnosticDisplay::ShowDiagnostic(const std::string& Text) {
    if (!Recording) return;
    std::string Safe = MaskSecrets(Text);
    // The display is cleared before the append, so at 5001 lines the next call leaves just the new
    // line.
    if (LineCount() > MaxLines) clear();
    appendPlainText(QString::fromStdString(Safe));
    if (Dialogs::Headless()) Dialogs::DiagLine(Safe);
}

bool TDiagnosticDisplay::SaveLines(const std::string& FileName) const {
    QByteArray Data;
    for (QTextBlock B = document()->begin(); B.isValid(); B = B.next()) {
        // This keeps the lone empty block of an empty display from becoming a CR LF, so an empty
        // display gives an empty file.
        if (document()->isEmpty()) break;
        Data += B.text().toUtf8();
        Data += "\r\n";
    }
    QFile F(QString::fromStdString(FileName));
    if (!F.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    bool Ok = F.write(Data) == Data.size();
    F.close();
    return Ok;
}

namespace {

bool IsWordStart(const std::string& S, size_t Pos) {
    if (Pos == 0) return true;
    char C = S[Pos - 1];
    // A command counts only at the start of the text or after one of these characters, so "BYPASS
    // x" is not masked.
    return C == ' ' || C == '\t' || C == '-' || C == ':' || C == '\n' || C == '\r' || C == '>';
}

bool MatchWord(const std::string& S, size_t Pos, const char* Word) {
    size_t N = std::char_traits<char>::length(Word);
    if (Pos + N > S.size()) return false;
    for (size_t I = 0; I < N; ++I)
        if (std::toupper(static_cast<unsigned char>(S[Pos + I])) != Word[I]) return false;
    return true;
}

} // namespace

std::string MaskSecrets(const std::string& Text) {
    std::string R = Text;
    // Commands whose argument (after the first word) is secret. AUTH keeps its mechanism
    // name and masks the initial response.
    static const char* const Words[] = {"PASS ", "APOP ", "AUTH "};
    // For example, "PASS abc" becomes "PASS ****", "APOP ann d41" becomes "APOP ann ****", "AUTH
    // PLAIN xyz" becomes "AUTH PLAIN ****", and "AUTH LOGIN" alone is left as it is.
    size_t Pos = 0;
    while (Pos < R.size()) {
        bool Hit = false;
        for (const char* W : Words) {
            if (!IsWordStart(R, Pos) || !MatchWord(R, Pos, W)) continue;
            size_t Start = Pos + std::char_traits<char>::length(W);
            if (W[0] == 'A' && W[1] == 'P') { // APOP user digest: keep the user name
                size_t Blank = R.find(' ', Start);
                size_t Eol = R.find_first_of("\r\n", Start);
                if (Blank != std::string::npos && (Eol == std::string::npos || Blank < Eol))
                    Start = Blank + 1;
            } else if (W[1] == 'U') { // AUTH mechanism [initial response]
                size_t Blank = R.find(' ', Start);
                size_t Eol = R.find_first_of("\r\n", Start);
                // With no initial response on this line nothing is masked, and scanning resumes
                // just after "AUTH ".
                if (Blank == std::string::npos || (Eol != std::string::npos && Eol < Blank)) {
                    Pos = Start;
                    Hit = true;
                    break;
                }
                Start = Blank + 1;
            }
            size_t End = R.find_first_of("\r\n", Start);
            if (End == std::string::npos) End = R.size();
            if (End > Start) R.replace(Start, End - Start, "****");
            // Scanning resumes after the mask, so the inserted "****" is not scanned again; with
            // an empty argument nothing is replaced but 4 characters are still skipped.
            Pos = Start + 4;
            Hit = true;
            break;
        }
        if (!Hit) ++Pos;
    }
    return R;
}
