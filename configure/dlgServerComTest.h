// The port test: can the central service be reached over UDP, and on which ports? The ports
// that work are stored in CorvessaClient.Ini for the client.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "platform/uIniFile.h"

class QLabel;
class QPushButton;
class TPlainUDPSocket;

class TServerComTest : public QDialog {
public:
    enum { ResultIgnore = 2 }; // "ABANDON TESTS"; OK = QDialog::Accepted, cancel = Rejected
    explicit TServerComTest(QWidget* Parent = nullptr);

    // Runs the whole test, writes the ini keys, shows the outcome and ends the dialog.
    void TestPorts();
    bool Result() const { return FResult; }
    std::string StatusText() const;
    QPushButton* TestButton() const { return btnTestPorts; }

    static const char* const Caption;

private:
    bool RunTest(); // the outcome; writes the ini keys
    bool TestPort(TPlainUDPSocket& Socket, const std::string& Host, int Port);
    void SetStatus(const std::string& Text);

    TIniFile FIni;
    bool FResult = true;
    QLabel* sbStatus = nullptr;
    QPushButton* btnTestPorts = nullptr;
    QPushButton* btnAbandon = nullptr;
};

// Shows the dialog modally (headless: "TEST PORTS" is its default) and returns its result.
int RunServerComTest(QWidget* Owner);
