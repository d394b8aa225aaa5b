/*
 * Checks the numeric edit widget through its public setters and getters: text stored with
 * SetTextValue is parsed into kept integer and float values, and the RoundFPTo setting can round
 * the float. The UpdateON setting decides whether those kept values follow every text change or
 * wait for focus events. The fixture makes one QApplication for the whole suite, since Qt widgets
 * need one, and each test gets a fresh edit. Later tests check that textChanged listeners already
 * see the new values, and that an integer overflow is reported on stderr while the earlier integer
 * stays.
 */
#include "widgets/TVxEditValue.h"

#include <QApplication>
#include <QFocusEvent>
#include <gtest/gtest.h>

namespace {

class EditValueTest : public ::testing::Test {
protected:
    // Runs once per suite. The argc and argv storage is static because QApplication requires both
    // to stay valid for its whole life. The instance check avoids making a second application.
    static void SetUpTestSuite() {
        static int Argc = 1;
        static char Name[] = "common_vxeditvalue";
        static char* Argv[] = {Name, nullptr};
        if (!QApplication::instance()) new QApplication(Argc, Argv);
    }
    TVxEditValue Edit;
};

} // namespace

TEST_F(EditValueTest, DefaultsAndKeptValues) {
    EXPECT_EQ(Edit.UpdateON(), uoBoth);
    EXPECT_EQ(Edit.RoundFPTo(), rtNoRounding);
    struct Case {
        const char* Text;
        int Int;
        double Float;
    };
    // Each case pairs a text with the integer and float the edit should keep. Separators and words
    // are dropped, so "1,234.5" gives 1234 and 1234.5. The integer is the part before the point,
    // so 12.7 keeps 12 and -3.25 keeps -3.
    const Case Cases[] = {
        {"12.7", 12, 12.7},   {"110", 110, 110}, {"port 995", 995, 995},   {"", 0, 0},
        {"-3.25", -3, -3.25}, {".5", 0, 0.5},    {"1,234.5", 1234, 1234.5}};
    for (const auto& C : Cases) {
        Edit.SetTextValue(C.Text);
        EXPECT_EQ(Edit.TextValue(), C.Text);
        EXPECT_EQ(Edit.IntValue(), C.Int) << C.Text;
        EXPECT_DOUBLE_EQ(Edit.FloatValue(), C.Float) << C.Text;
    }
    Edit.SetIntValue(-42);
    EXPECT_EQ(Edit.text(), "-42");
    EXPECT_EQ(Edit.IntValue(), -42);
    EXPECT_EQ(Edit.TextValue(), "-42");
}

TEST_F(EditValueTest, RoundingOfFloatValue) {
    // With rtTwo, 3.14159 keeps two decimals as 3.14. With rtZero a tie goes to the even value, so
    // 2.5 becomes 2.0, not 3.0. With rtFive, 1.0000049 becomes 1.0.
    Edit.SetRoundFPTo(rtTwo);
    Edit.SetTextValue("3.14159");
    EXPECT_DOUBLE_EQ(Edit.FloatValue(), 3.14);
    Edit.SetRoundFPTo(rtZero);
    Edit.SetTextValue("2.5");
    EXPECT_DOUBLE_EQ(Edit.FloatValue(), 2.0);
    Edit.SetRoundFPTo(rtFive);
    Edit.SetTextValue("1.0000049");
    EXPECT_DOUBLE_EQ(Edit.FloatValue(), 1.0);
}

TEST_F(EditValueTest, UpdateOnExitOnlyWaitsForFocusExit) {
    // With uoExit, setting the text leaves the kept integer and the kept text unchanged until a
    // FocusOut event reaches the widget.
    Edit.SetUpdateON(uoExit);
    Edit.SetTextValue("80");
    EXPECT_EQ(Edit.IntValue(), 0);
    EXPECT_EQ(Edit.TextValue(), "");
    QFocusEvent Out(QEvent::FocusOut);
    QApplication::sendEvent(&Edit, &Out);
    EXPECT_EQ(Edit.IntValue(), 80);

    Edit.SetUpdateON(uoChange);
    Edit.SetTextValue("81");
    EXPECT_EQ(Edit.IntValue(), 81);
    // Blocking signals changes the visible text without a change notification, so only a focus
    // event can refresh the kept values here.
    Edit.blockSignals(true);
    Edit.setText("82");
    Edit.blockSignals(false);
    QApplication::sendEvent(&Edit, &Out); // uoChange ignores focus exit
    EXPECT_EQ(Edit.IntValue(), 81);
    QFocusEvent In(QEvent::FocusIn);
    QApplication::sendEvent(&Edit, &In); // focus enter always updates
    EXPECT_EQ(Edit.IntValue(), 82);
}

TEST_F(EditValueTest, ChangeNotificationStillReachesOthers) {
    int Signals = 0, SeenInt = -1;
    // Counting the handler calls shows that SetIntValue emits textChanged exactly once.
    QObject::connect(&Edit, &QLineEdit::textChanged, [&] {
        ++Signals;
        SeenInt = Edit.IntValue();
    });
    Edit.SetIntValue(25);
    EXPECT_EQ(Signals, 1);
    EXPECT_EQ(SeenInt, 25); // the kept values are current when others hear of the change
}

TEST_F(EditValueTest, OverflowShowsMessageAndKeepsEarlierValues) {
    Edit.SetTextValue("7.5");
    ASSERT_EQ(Edit.IntValue(), 7);
    testing::internal::CaptureStderr();
    // The integer part 99999999999 is above the 32-bit int range, so a dialog message naming it
    // must reach stderr. The text and float are still stored.
    Edit.SetTextValue("99999999999.25");
    const std::string Err = testing::internal::GetCapturedStderr();
    EXPECT_NE(Err.find("dialog: "), std::string::npos) << Err;
    EXPECT_NE(Err.find("Overflow:"), std::string::npos) << Err;
    EXPECT_NE(Err.find("'99999999999' is not a valid integer value"), std::string::npos) << Err;
    EXPECT_EQ(Edit.TextValue(), "99999999999.25");
    EXPECT_DOUBLE_EQ(Edit.FloatValue(), 99999999999.25); // computed before the error
    EXPECT_EQ(Edit.IntValue(), 7);                       // kept from before
}
