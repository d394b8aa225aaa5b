/*
 * Checks that the client can reach its service over UDP and stores in the client's ini file the
 * ports that worked. TestPorts disables the buttons, runs RunTest and closes the dialog as
 * accepted or rejected. RunTest tries the four service ports in turn through TestPort and falls
 * back to port 80 when any of them fails. Everything runs on the GUI thread, so SetStatus repaints
 * at once to show progress while the dialog is blocked.
 */
#include "configure/dlgServerComTest.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>
#include <thread>

#include "platform/uDeployment.h"
#include "platform/uDialogs.h"
#include "platform/uProgramFolder.h"
#include "protocol/uPlainUDPSocket.h"
#include "widgets/uScriptedWindow.h"

namespace {

const int ServicePorts[4] = {2600, 2601, 2602, 2603};
const int FallbackPort = 80;
// Each port gets up to 3 requests of 15 seconds, so one silent port costs 45 seconds. A run that
// fails spends 45 seconds on the first port and 45 more on port 80.
const int TriesPerPort = 3;
const int RequestTimeOutMs = 15000;

std::string HelpAddress() {
    return DeploymentValue("CORVESSA_HELP_ADDRESS");
}

std::string IntroText() {
    return "Ensure that your internet connection is active then click the 'TEST PORTS' "
           "button.\r\n\r\nThis test verifies that Corvessa can communicate with its server "
           "through any router or firewall software you are using. If the test fails, the "
           "troubleshooting pages at " +
           HelpAddress() + " explain what to check.";
}

} // namespace

const char* const TServerComTest::Caption = "Test Server Communication";

TServerComTest::TServerComTest(QWidget* Parent)
    : QDialog(Parent), FIni(ProgramFile("CorvessaClient.Ini")) {
    setObjectName("TServerComTest");
    setWindowTitle(Caption);
    // RunServerComTest keeps the dialog on the stack, so closing must not delete it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* Layout = new QVBoxLayout(this);
    auto* Intro = new QLabel(QString::fromStdString(IntroText()), this);
    Intro->setWordWrap(true);
    Layout->addWidget(Intro);
    Layout->addWidget(new QLabel("Click button to test the ports:", this));
    auto* Buttons = new QHBoxLayout;
    btnTestPorts = new QPushButton("TEST PORTS", this);
    btnTestPorts->setObjectName("btnTestPorts");
    btnAbandon = new QPushButton("ABANDON TESTS", this);
    btnAbandon->setObjectName("btnAbandon");
    Buttons->addWidget(btnTestPorts);
    Buttons->addWidget(btnAbandon);
    Layout->addLayout(Buttons);
    sbStatus = new QLabel(this);
    sbStatus->setObjectName("sbStatus");
    sbStatus->setFrameShape(QFrame::Panel);
    sbStatus->setFrameShadow(QFrame::Sunken);
    Layout->addWidget(sbStatus);
    connect(btnTestPorts, &QPushButton::clicked, this, [this] { TestPorts(); });
    // Abandoning closes with ResultIgnore, a result distinct from the Accepted or Rejected that a
    // finished test gives.
    connect(btnAbandon, &QPushButton::clicked, this, [this] { done(ResultIgnore); });
}

std::string TServerComTest::StatusText() const {
    return sbStatus->text().toStdString();
}

void TServerComTest::SetStatus(const std::string& Text) {
    sbStatus->setText(QString::fromStdString(Text));
    // repaint draws the label at once, because the running test blocks the event loop that would
    // otherwise paint it.
    sbStatus->repaint();
}

bool TServerComTest::TestPort(TPlainUDPSocket& Socket, const std::string& Host, int Port) {
    Socket.SetRemoteHost(Host);
    Socket.SetRemotePort(Port);
    // A socket that cannot be opened throws; RunTest's catch turns that into a failed test without
    // writing the ini file.
    if (!Socket.OpenSocket())
        throw Exception("Cannot open a UDP socket for " + Host + " " + std::to_string(Port));
    std::string Reply;
    for (int Try = 1; Try <= TriesPerPort; ++Try) {
        SetStatus(Host + " " + std::to_string(Port) + " Try " + std::to_string(Try));
        try {
            // A request that throws counts as no answer and the next try follows. Only the exact
            // reply "OK" passes.
            Socket.Request("PORTTEST", RequestTimeOutMs, Reply);
        } catch (const Exception&) {
            Reply.clear(); // no answer on this try
        }
        if (Reply == "OK") break;
    }
    Socket.CloseSocket();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Reply == "OK";
}

bool TServerComTest::RunTest() {
    const std::string Host =
        FIni.ReadString("SERVER", "Host", DeploymentValue("CORVESSA_SERVICE_HOST"));
    // Read in advance so that a run failing both checks writes these ports back unchanged, with
    // the PTEST Flag set to false.
    int Ports[4] = {FIni.ReadInteger("SERVER", "AuthPort", 2600),
                    FIni.ReadInteger("SERVER", "ForewardPort", 2601),
                    FIni.ReadInteger("SERVER", "Verify Port", 2602),
                    FIni.ReadInteger("SERVER", "Trust Port", 2603)};
    FResult = false;
    bool Outcome = false;
    try {
        TPlainUDPSocket Socket(2600);
        bool AllPass = true;
        // Stops at the first port that does not answer; the normal ports are used only when all
        // four pass.
        for (int Port : ServicePorts) {
            if (!TestPort(Socket, Host, Port)) {
                AllPass = false;
                break;
            }
        }
        if (AllPass) {
            for (int I = 0; I < 4; ++I)
                Ports[I] = ServicePorts[I];
            Outcome = true;
            Dialogs::ShowMessage("Communication OK, Using normal UDP ports 2600-2603");
        } else if (TestPort(Socket, Host, FallbackPort)) {
            for (int& P : Ports)
                P = FallbackPort;
            Outcome = true;
            Dialogs::ShowMessage("Communication OK, Using UDP port 80");
        }
        FResult = Outcome;
        // Written whether or not a test passed. Flag records the last outcome, and Host is stored
        // even when it came from the deployment value.
        FIni.WriteBool("PTEST", "Flag", Outcome);
        FIni.WriteString("SERVER", "Host", Host);
        FIni.WriteInteger("SERVER", "AuthPort", Ports[0]);
        FIni.WriteInteger("SERVER", "ForewardPort", Ports[1]);
        FIni.WriteInteger("SERVER", "Verify Port", Ports[2]);
        FIni.WriteInteger("SERVER", "Trust Port", Ports[3]);
    } catch (...) {
        FResult = false;
        return false;
    }
    return Outcome;
}

void TServerComTest::TestPorts() {
    // The dialog takes no input while the service is asked.
    btnTestPorts->setEnabled(false);
    btnAbandon->setEnabled(false);
    const bool Ok = RunTest();
    btnTestPorts->setEnabled(true);
    btnAbandon->setEnabled(true);
    // A passing test closes the dialog as accepted; RunTest has already shown its success message.
    if (Ok) {
        done(Accepted);
        return;
    }
    Dialogs::ShowMessage(
        "Communication test failed. Corvessa won't work until the problem is resolved.\r\n"
        "1. Make sure your internet connection is working properly.\r\n"
        "2. Consult your firewall or router manual for information on enabling ports.\r\n"
        "3. For more help see " +
        HelpAddress());
    done(Rejected);
}

int RunServerComTest(QWidget* Owner) {
    TServerComTest Dialog(Owner);
    // Returns the dialog's result; the test button is handed to ExecScripted together with the
    // label text.
    return ExecScripted(Dialog, TServerComTest::Caption,
                        "Click button to test the ports:", Dialog.TestButton());
}
