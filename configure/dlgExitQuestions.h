// The questionnaire of a complete uninstall: the user's answers go to the product's web
// server as one page request opened in the browser.
#pragma once

#include <QDialog>
#include <string>

class QButtonGroup;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The form encoding the answers page expects: letters, digits and ! $ ' ( ) * - . @ _ as they
// are, a blank as "+", every other byte as "%" and two lower-case hexadecimal digits.
std::string EncodeField(const std::string& Text);
// "?R=<reason>&T=<duration>&E=<address>&C=<comment>"; -1 for an unchosen reason or duration.
std::string QuestionnaireQuery(int Reason, int Duration, const std::string& Address,
                               const std::string& Comment);

class TExitQuestions : public QDialog {
public:
    explicit TExitQuestions(QWidget* Parent = nullptr);
    std::string Query() const;
    QPushButton* SkipButton() const { return btnSkip; }

    static const char* const Caption;

    QComboBox* cbReason = nullptr;
    QButtonGroup* rgDuration = nullptr;
    QLineEdit* edEmail = nullptr;
    QPlainTextEdit* memoComments = nullptr;

private:
    void Send();
    QPushButton* btnSend = nullptr;
    QPushButton* btnSkip = nullptr;
};

// Shows the questionnaire modally (headless: "Skip Questionnaire - Continue Uninstall" is its
// default); the result does not matter to the uninstall.
int RunExitQuestions(QWidget* Owner);
