/*
 * An uninstall questionnaire dialog with a reason combo box, four duration radio buttons, an
 * e-mail field and a comment box. Send turns the answers into a query string through Query,
 * QuestionnaireQuery and EncodeField. It appends that string to the address given by
 * DeploymentValue and opens it with OpenDocument, retrying for as long as the user asks to. The
 * skip button rejects the dialog, and RunExitQuestions runs it through ExecScripted.
 */
#include "configure/dlgExitQuestions.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <cstdio>

#include "platform/uDeployment.h"
#include "platform/uDialogs.h"
#include "platform/uLaunch.h"
#include "widgets/uScriptedWindow.h"

// Letters, digits and "!$'()*-.@_" are kept, a space becomes "+", and any other byte becomes "%"
// followed by two lower-case hex digits, so "a b&" gives "a+b%26".
std::string EncodeField(const std::string& Text) {
    static const std::string Kept = "!$'()*-.@_";
    std::string Out;
    char Buf[8];
    for (char C : Text) {
        const auto U = static_cast<unsigned char>(C);
        if ((U >= 'A' && U <= 'Z') || (U >= 'a' && U <= 'z') || (U >= '0' && U <= '9') ||
            Kept.find(C) != std::string::npos) {
            Out += C;
        } else if (C == ' ') {
            Out += '+';
        } else {
            // Buf needs room only for the three characters "%xx" and the terminating NUL.
            std::snprintf(Buf, sizeof Buf, "%%%.2x", unsigned(U));
            Out += Buf;
        }
    }
    return Out;
}

std::string QuestionnaireQuery(int Reason, int Duration, const std::string& Address,
                               const std::string& Comment) {
    // A question left unanswered travels as -1: QuestionnaireQuery(2, -1, "", "a b") gives
    // "?R=2&T=-1&E=&C=a+b".
    return "?R=" + std::to_string(Reason) + "&T=" + std::to_string(Duration) +
           "&E=" + EncodeField(Address) + "&C=" + EncodeField(Comment);
}

const char* const TExitQuestions::Caption = "ExitQuestions";

TExitQuestions::TExitQuestions(QWidget* Parent) : QDialog(Parent) {
    setObjectName("TExitQuestions");
    setWindowTitle(Caption);
    auto* Layout = new QVBoxLayout(this);
    auto* Note = new QLabel(
        "Thank you for evaluating Corvessa. I am sorry that it did not meet your needs. Before "
        "the uninstall finishes, I would be grateful for your answers to the 4 questions "
        "below. If you would like to tell me more, write to me at the address on our web site "
        "(" +
            QString::fromStdString(DeploymentValue("CORVESSA_WEB_ADDRESS")) +
            ").\n\nThe Corvessa team",
        this);
    Note->setWordWrap(true);
    Layout->addWidget(Note);

    auto* ReasonBox =
        new QGroupBox("Please select the main reson you are uninstalling Corvessa.", this);
    auto* ReasonLayout = new QVBoxLayout(ReasonBox);
    cbReason = new QComboBox(ReasonBox);
    cbReason->setObjectName("cbReason");
    cbReason->addItems(
        {"Other", "installation problems", "did not work with my email software program",
         "did not work with my anti-virus software", "I just didn't like the way it worked",
         "Too expensive", "It wasn't what I expected", "Too complex. I didn't understand it.",
         "Another anti-spam program meets my needs better than this", "See my explanation below"});
    cbReason->setPlaceholderText("-- select reason --");
    // With index -1 the placeholder shows, and Query sends reason -1 until the user picks one.
    cbReason->setCurrentIndex(-1);
    ReasonLayout->addWidget(cbReason);
    Layout->addWidget(ReasonBox);

    auto* DurationBox = new QGroupBox("How long did you test the program?", this);
    DurationBox->setObjectName("rgDuration");
    auto* DurationLayout = new QVBoxLayout(DurationBox);
    rgDuration = new QButtonGroup(this);
    int Id = 0;
    for (const char* Item : {"1 day or less", "2-5 days", "6-10 days", "over 10 days"}) {
        auto* R = new QRadioButton(Item, DurationBox);
        // Button ids 0 to 3 follow the order of the choices, and checkedId sends the chosen id as
        // the duration.
        rgDuration->addButton(R, Id++);
        DurationLayout->addWidget(R);
    }
    Layout->addWidget(DurationBox);

    auto* ContactBox =
        new QGroupBox("May I contact you about changes and improvements in Corvessa?", this);
    auto* ContactLayout = new QVBoxLayout(ContactBox);
    ContactLayout->addWidget(new QLabel("If so, please enter your email address:", ContactBox));
    edEmail = new QLineEdit(ContactBox);
    edEmail->setObjectName("edEmail");
    ContactLayout->addWidget(edEmail);
    ContactLayout->addWidget(new QLabel("Thank you!", ContactBox));
    Layout->addWidget(ContactBox);

    Layout->addWidget(new QLabel("Please enter any additional comments you'd like to add:", this));
    memoComments = new QPlainTextEdit(this);
    memoComments->setObjectName("memoComments");
    Layout->addWidget(memoComments);

    auto* Buttons = new QHBoxLayout;
    btnSend = new QPushButton("Send Questionnaire to Corvessa", this);
    btnSend->setObjectName("btnSend");
    btnSkip = new QPushButton("Skip Questionnaire - Continue Uninstall", this);
    btnSkip->setObjectName("btnSkip");
    Buttons->addWidget(btnSend);
    Buttons->addWidget(btnSkip);
    Layout->addLayout(Buttons);
    // Send closes the dialog itself through accept or reject, so the send button needs no other
    // handling.
    connect(btnSend, &QPushButton::clicked, this, [this] { Send(); });
    connect(btnSkip, &QPushButton::clicked, this, [this] { reject(); });
}

std::string TExitQuestions::Query() const {
    // The comment travels with Windows line ends, as the answers page has always received it.
    QString Comment = memoComments->toPlainText();
    // CR LF is first reduced to LF so that existing pairs do not turn into CR CR LF: "a\r\nb\nc"
    // becomes "a\r\nb\r\nc".
    Comment.replace("\r\n", "\n").replace("\n", "\r\n");
    return QuestionnaireQuery(cbReason->currentIndex(), rgDuration->checkedId(),
                              edEmail->text().toStdString(), Comment.toStdString());
}

void TExitQuestions::Send() {
    // The query is built once, so each retry opens the same address.
    const std::string Address = DeploymentValue("CORVESSA_QUESTIONNAIRE_ADDRESS") + Query();
    for (;;) {
        if (OpenDocument(Address)) {
            accept();
            return;
        }
        const std::string Answer =
            Dialogs::Ask("Error",
                         "Please connect to internet then click OK.\r\nOr click Cancel "
                         "to skip sending.",
                         {"OK", "Cancel"}, 1);
        // Any answer other than "OK" rejects the dialog without sending, while "OK" goes round the
        // loop again.
        if (Answer != "OK") {
            reject();
            return;
        }
    }
}

int RunExitQuestions(QWidget* Owner) {
    // The dialog lives on the stack for the length of ExecScripted, which gets the caption, the
    // reason prompt and the skip button; its result is returned unchanged.
    TExitQuestions Dialog(Owner);
    return ExecScripted(Dialog, TExitQuestions::Caption,
                        "Please select the main reson you are "
                        "uninstalling Corvessa.",
                        Dialog.SkipButton());
}
