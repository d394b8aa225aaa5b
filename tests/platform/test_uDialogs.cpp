/*
 * Drives the dialog layer with no person present: CORVESSA_ANSWERS holds caption=answer lines, and
 * each Ask, Confirm or file dialog takes the next unused answer queued for its caption, falling
 * back to the default button when none is left. Every dialog prints one "dialog: caption | text |
 * answer" line to standard error, with line breaks written as \n. The later tests fill real Qt
 * forms offscreen from caption.field=value lines through FillScriptedFields and ExecScripted, and
 * check how headless mode is detected and which Qt warnings are dropped.
 */
#include "PlatformTestUtil.h"
#include "platform/uDialogs.h"
#include "widgets/uScriptedWindow.h"

using namespace PlatformTest;
using Strings = std::vector<std::string>;

// TearDown clears the script so no answers leak into the next test; Answers replaces the whole
// script each time.
class DialogsTest : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("CORVESSA_ANSWERS"); }
    static void Answers(const std::string& Lines) { setenv("CORVESSA_ANSWERS", Lines.c_str(), 1); }
};

TEST_F(DialogsTest, AnswersQueuePerCaptionThenDefaultButton) {
    // The script holds two answers for one caption, with a line for another caption between them.
    Answers("Delete messages=&No\nOther=OK\nDelete messages=yes\n");
    ::testing::internal::CaptureStderr();
    const Strings YesNo{"&Yes", "&No"};
    // The answer "&No" matches the button once the ampersand is dropped.
    EXPECT_EQ(Dialogs::Ask("Delete messages", "Delete 3 messages?", YesNo, 0), "No");
    // The next answer skips the Other line, which belongs to another caption, and "yes" matches in
    // a different case; the \r\n is logged as \n.
    EXPECT_EQ(Dialogs::Ask("Delete messages", "Again?\r\nReally?", YesNo, 1), "Yes");
    // This caption's queue is now empty, so default index 1, "No", is chosen; a lone \n is also
    // logged as \n.
    EXPECT_EQ(Dialogs::Ask("Delete messages", "Once more?\nSure?", YesNo, 1), "No");
    // Default index 0 gives "Yes", and a lone \r is logged as \n as well.
    EXPECT_EQ(Dialogs::Ask("Delete messages", "Last\rone", YesNo, 0), "Yes");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "dialog: Delete messages | Delete 3 messages? | No\n"
              "dialog: Delete messages | Again?\\nReally? | Yes\n"
              "dialog: Delete messages | Once more?\\nSure? | No\n"
              "dialog: Delete messages | Last\\none | Yes\n");
    // The other caption's answer is still unused.
    EXPECT_EQ(Dialogs::NextAnswer("Other"), std::optional<std::string>("OK"));
    // Each answer is used once.
    EXPECT_EQ(Dialogs::NextAnswer("Other"), std::nullopt);
}

TEST_F(DialogsTest, AmpersandsAndEqualsSigns) {
    struct TCase {
        std::string Script, Caption;
        Strings Buttons;
        int Default;
        std::string Expected;
    };
    // In a button label "&&" stands for one ampersand and a single "&" is dropped, so "Save &&
    // E&xit" shows as "Save & Exit"; the answer is compared with that shown text whether it is
    // written with one ampersand or two.
    const TCase Cases[] = {
        {"Save=Save & Exit", "Save", {"&Cancel", "Save && E&xit"}, 0, "Save & Exit"},
        {"Save=Save && Exit", "Save", {"&Cancel", "Save && E&xit"}, 0, "Save & Exit"},
        {"a=b=c", "a", {"b", "b=c"}, 0, "b=c"},           // split at the first "="
        {"Q=&No", "Q", {"&Yes", "&No"}, 0, "No"},         // the raw caption is understood
        {"Q=no", "Q", {"&Yes", "&No"}, 0, "No"},          // and so is another case
        {"Q=Maybe", "Q", {"&Yes", "&No"}, 1, "No"},       // no such button: the default
        {"Q=", "Q", {"&Yes", "&No"}, 0, "Yes"},           // empty answer: the default
        {"&Title=No", "Title", {"&Yes", "&No"}, 0, "No"}, // captions compare as shown
        {"", "Q", {}, 5, "OK"},                           // no buttons: one OK
    };
    // Each case replaces the script, so no answer carries over from the previous case.
    for (const auto& C : Cases) {
        Answers(C.Script);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(Dialogs::Ask(C.Caption, "text", C.Buttons, C.Default), C.Expected) << C.Script;
        // The log shows the caption as passed and the chosen button as shown.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "dialog: " + C.Caption + " | text | " + C.Expected + "\n")
            << C.Script;
    }
}

TEST_F(DialogsTest, ConfirmInfoAndShowMessage) {
    Answers("Remove=No\nRemove=Yes");
    ::testing::internal::CaptureStderr();
    // Confirm with no third argument; the first answer, No, gives false.
    EXPECT_FALSE(Dialogs::Confirm("Remove", "Remove it?"));
    EXPECT_TRUE(Dialogs::Confirm("Remove", "Remove it?", false));
    // No answers remain, so the given default, false, is chosen and logged as No.
    EXPECT_FALSE(Dialogs::Confirm("Remove", "Remove it?", false));
    // The same fallback with true as the default.
    EXPECT_TRUE(Dialogs::Confirm("Remove", "Remove it?", true));
    // Info has only one button, OK, which is what it logs.
    Dialogs::Info("Done", "All done.");
    Dialogs::SetApplicationTitle("Corvessa Client");
    // ShowMessage takes no caption and uses the title set just before it.
    Dialogs::ShowMessage("Only one Corvessa Client can run at a time.");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "dialog: Remove | Remove it? | No\n"
              "dialog: Remove | Remove it? | Yes\n"
              "dialog: Remove | Remove it? | No\n"
              "dialog: Remove | Remove it? | Yes\n"
              "dialog: Done | All done. | OK\n"
              "dialog: Corvessa Client | Only one Corvessa Client can run at a time. | OK\n");
}

TEST_F(DialogsTest, FileDialogsTakePathsOrCancel) {
    // Each script line loses its \r\n ending, while a space inside a path is kept.
    Answers("Export list=/tmp/out list.txt\r\nImport=/tmp/in.txt\r\n");
    ::testing::internal::CaptureStderr();
    // File dialogs log an empty text field, hence the two spaces between the bars.
    EXPECT_EQ(Dialogs::SaveFileName("Export list", "Text|*.txt"), "/tmp/out list.txt");
    EXPECT_EQ(Dialogs::OpenFileName("Import"), "/tmp/in.txt");
    // With no answer left, the file dialog returns an empty string, as a cancel would.
    EXPECT_EQ(Dialogs::OpenFileName("Import"), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "dialog: Export list |  | /tmp/out list.txt\n"
              "dialog: Import |  | /tmp/in.txt\n"
              "dialog: Import |  | \n");
}

TEST_F(DialogsTest, TrayAndDiagnosticLines) {
    ::testing::internal::CaptureStderr();
    // Tray and diagnostic lines have their own prefixes and write out line breaks the same way.
    Dialogs::TrayLine("Corvessa\r\n2 accounts");
    Dialogs::DiagLine("POP3 > USER x");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "tray: Corvessa\\n2 accounts\ndiag: POP3 > USER x\n");
}

TEST_F(DialogsTest, AnswersComeFromTheProcessEnvironment) {
    // A real program reads its script at start and writes its line to standard error.
    Answers("Quit=&No");
    // The helper program inherits the script set by Answers and prints the chosen button, which
    // ReadLine returns.
    TChild Asker({PLATFORM_HELPER, "ask", "Quit", "Quit now?", "&Yes", "&No"});
    EXPECT_EQ(Asker.ReadLine(), "No");
    // Exit status 0 means the helper finished normally.
    EXPECT_EQ(Asker.Wait(), 0);
}

TEST(DialogsHeadless, DetectedFromTheEnvironment) {
    struct TCase {
        const char *Display, *Wayland, *Platform, *Headless;
        bool Expected;
    };
    // The cases expect headless mode when neither DISPLAY nor WAYLAND_DISPLAY is set to a
    // non-empty value, when QT_QPA_PLATFORM is offscreen, or when CORVESSA_HEADLESS is 1; "0" and
    // other platforms do not force it.
    const TCase Cases[] = {
        {nullptr, nullptr, nullptr, nullptr, true},
        {":0", nullptr, nullptr, nullptr, false},
        {"", "", nullptr, nullptr, true},
        {nullptr, "wayland-0", nullptr, nullptr, false},
        {":0", nullptr, "offscreen", nullptr, true},
        {":0", nullptr, "xcb", nullptr, false},
        {":0", nullptr, nullptr, "1", true},
        {":0", nullptr, nullptr, "0", false},
    };
    // A null value removes the variable, so each case starts from exactly its four settings.
    const auto Set = [](const char* Name, const char* Value) {
        if (Value)
            setenv(Name, Value, 1);
        else
            unsetenv(Name);
    };
    for (const auto& C : Cases) {
        Set("DISPLAY", C.Display);
        Set("WAYLAND_DISPLAY", C.Wayland);
        Set("QT_QPA_PLATFORM", C.Platform);
        Set("CORVESSA_HEADLESS", C.Headless);
        EXPECT_EQ(Dialogs::Headless(), C.Expected)
            << (C.Display ? C.Display : "-") << " " << (C.Wayland ? C.Wayland : "-") << " "
            << (C.Platform ? C.Platform : "-") << " " << (C.Headless ? C.Headless : "-");
    }
}

// ---- Fields of a dialog filled from "caption.field=value" lines ----------------------------

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>

#include "widgets/uScriptedWindow.h"

namespace {

// The process holds a single QApplication; it keeps references to argc and argv, so both are
// static as well.
QApplication& WidgetApp() {
    static int Argc = 1;
    static char Name[] = "platform_dialogs";
    static char* Argv[] = {Name, nullptr};
    // Set before the application is built, so no display is needed.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication App(Argc, Argv);
    return App;
}

// A small form with one control of each kind the script can fill.
struct TForm : QDialog {
    // The member initializers below create the widgets before this body runs; giving them the
    // dialog as parent makes the dialog delete them.
    TForm() {
        for (auto* W :
             std::initializer_list<QWidget*>{Name, Secret, Kind, Tick, Count, Notes, Fixed, Done})
            W->setParent(this);
        // Object names are what the script's caption.field lines address.
        Name->setObjectName("edName");
        Secret->setObjectName("edSecret");
        Secret->setEchoMode(QLineEdit::Password);
        Kind->setObjectName("cbKind");
        Kind->addItems({"None", "TLS", "STARTTLS"});
        // activated is emitted only for a user's choice, not for a change made in code, so the
        // flag shows whether filling acted like a person.
        QObject::connect(Kind, &QComboBox::activated, this, [this] { KindChosen = true; });
        Tick->setObjectName("cbTick");
        Count->setObjectName("seCount");
        // The range 0 to 10 lets a script value of 11 be refused.
        Count->setRange(0, 10);
        Notes->setObjectName("mmNotes");
        Fixed->setObjectName("edFixed");
        // A read-only field must not be filled.
        Fixed->setReadOnly(true);
        Done->setObjectName("btnDone");
        // Records the name at the moment of the click, to prove the fields were filled before the
        // button was pressed.
        QObject::connect(Done, &QPushButton::clicked, this, [this] {
            NameAtDone = Name->text().toStdString();
            accept();
        });
    }
    QLineEdit* Name = new QLineEdit;
    QLineEdit* Secret = new QLineEdit;
    QComboBox* Kind = new QComboBox;
    QCheckBox* Tick = new QCheckBox("Tick");
    QSpinBox* Count = new QSpinBox;
    QPlainTextEdit* Notes = new QPlainTextEdit;
    QLineEdit* Fixed = new QLineEdit("2500");
    QPushButton* Done = new QPushButton("DONE");
    bool KindChosen = false;
    std::string NameAtDone;
};

} // namespace

TEST_F(DialogsTest, FieldsFilledFromScriptedLines) {
    WidgetApp();
    // Forces headless mode so no real window is shown.
    setenv("CORVESSA_HEADLESS", "1", 1);
    // One line per field, plus a missing field, a read-only one, a second line for seCount and a
    // line for another caption.
    Answers("Account.edName=Jane's ISP\n"
            "Account.edSecret=hunter2\n"
            "Account.cbKind=starttls\n"
            "Account.cbTick=yes\n"
            "Account.seCount=7\n"
            "Account.mmNotes=first\n"
            "Account.edMissing=x\n"
            "Account.edFixed=2600\n"
            "Account.seCount=11\n" // the second line of a field waits for the next opening
            "Other.edName=not this one\n");
    TForm Form;
    ::testing::internal::CaptureStderr();
    // Six fields are filled: name, secret, kind, tick, count 7 and notes; the missing field, the
    // read-only field, the second seCount line and the other caption are not counted.
    EXPECT_EQ(FillScriptedFields(Form, "Account"), 6);
    const std::string Err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Form.Name->text(), "Jane's ISP");
    EXPECT_EQ(Form.Secret->text(), "hunter2");
    // The combo item is matched ignoring case and shown in its own spelling, while the log keeps
    // the script's spelling.
    EXPECT_EQ(Form.Kind->currentText(), "STARTTLS");
    EXPECT_TRUE(Form.KindChosen); // as if a person picked it
    EXPECT_TRUE(Form.Tick->isChecked());
    EXPECT_EQ(Form.Count->value(), 7);
    EXPECT_EQ(Form.Notes->toPlainText(), "first");
    EXPECT_EQ(Form.Fixed->text(), "2500"); // read-only stays as shown
    // The password field is logged as (hidden), and the check after this loop finds its value
    // nowhere in standard error.
    for (const char* Line : {"dialog: Account | field edName | Jane's ISP\n",
                             "dialog: Account | field edSecret | (hidden)\n",
                             "dialog: Account | field cbKind | starttls\n",
                             "dialog: Account | no field edMissing | x\n",
                             "dialog: Account | bad value for edFixed | 2600\n"})
        EXPECT_NE(Err.find(Line), std::string::npos) << Line << Err;
    EXPECT_EQ(Err.find("hunter2"), std::string::npos) << Err;

    // Next opening: the field's next line, which is out of range and so refused.
    ::testing::internal::CaptureStderr();
    // Only the queued seCount line remains; 11 lies outside 0 to 10, so nothing is filled and the
    // value stays 7.
    EXPECT_EQ(FillScriptedFields(Form, "Account"), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "dialog: Account | bad value for seCount | 11\n");
    EXPECT_EQ(Form.Count->value(), 7);
    // Filling does not consume lines of another caption.
    EXPECT_EQ(Dialogs::NextAnswer("Other.edName"), std::optional<std::string>("not this one"));
}

TEST_F(DialogsTest, ScriptedDialogHasItsFieldsBeforeItsButtonIsPressed) {
    WidgetApp();
    setenv("CORVESSA_HEADLESS", "1", 1);
    // The value 1 is accepted as a checked state.
    Answers("Account.edName=Work\nAccount.cbTick=1\n");
    TForm Form;
    ::testing::internal::CaptureStderr();
    // ExecScripted fills the fields and then presses Done, whose handler accepts the dialog.
    EXPECT_EQ(ExecScripted(Form, "Account", "Fill in", Form.Done), QDialog::Accepted);
    const std::string Err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Form.NameAtDone, "Work");
    EXPECT_TRUE(Form.Tick->isChecked());
    // The log line carries the given text and the pressed button's label.
    EXPECT_NE(Err.find("dialog: Account | Fill in | DONE\n"), std::string::npos) << Err;
}

TEST(DialogsQtNoise, StartUpWarningsAreDroppedOthersKept) {
    ::testing::internal::CaptureStderr();
    // These three start-up warnings must vanish from standard error, while any other warning is
    // passed through.
    qWarning("QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-x'");
    qWarning("This plugin does not support propagateSizeHints()");
    qWarning("QStandardPaths: wrong permissions on runtime directory /tmp/r, 0755 instead of 0700");
    qWarning("QSslSocket: something that matters");
    const std::string Err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Err.find("XDG_RUNTIME_DIR"), std::string::npos) << Err;
    EXPECT_EQ(Err.find("propagateSizeHints"), std::string::npos) << Err;
    EXPECT_EQ(Err.find("wrong permissions"), std::string::npos) << Err;
    EXPECT_NE(Err.find("QSslSocket: something that matters"), std::string::npos) << Err;
}
