// Outlook Express and Outlook: one registry key per mail account, holding the account's name,
// servers, ports and address as named values. Outlook's XP profiles keep their texts as
// UTF-16LE byte blocks, which is why values are read and written in several forms.
#pragma once

#include <string>

#include "configure/uInstallers.h"

class TRegistry;

// A registry value as the handlers see it: nothing, a text or a number.
struct rRegValue {
    enum TKind { rvEmpty, rvString, rvInteger };
    TKind Kind = rvEmpty;
    std::string Text;
    int Number = 0;

    bool IsEmpty() const { return Kind == rvEmpty; }
    std::string AsString() const; // a number as its decimal text; empty as ""
    int AsInteger() const;        // a text read as a decimal number; EConvertError otherwise
};

enum TValueForm {
    vfString,
    vfInteger,
    vfAsPresent, // a string value stays a string; anything else becomes a block of its old size
};

// Largest byte block read as text; a larger one is not an account's text and is refused.
constexpr int MaxTextBlock = 256;

// Reads Name of the open key. A byte block gives the low bytes of its UTF-16LE code units,
// zero bytes skipped; a block over MaxTextBlock bytes raises an error. Missing, empty and
// other kinds of value read as empty.
rRegValue ReadRegValue(TRegistry& Reg, const std::string& Name);
// Writes Name of the open key in Form. As present: an existing byte block keeps its size, the
// text goes to its even offsets and what does not fit is cut; a new block is twice the text.
void WriteRegValue(TRegistry& Reg, const std::string& Name, const rRegValue& Value,
                   TValueForm Form);
rRegValue RegText(const std::string& Text);
rRegValue RegNumber(int Number);

enum TOutlookKind { okExpress, ok9x, ok200x, okXP, okXPb };

class TOutlookHandler : public TOperationHandler {
public:
    explicit TOutlookHandler(TOutlookKind Kind) : FKind(Kind) {}
    bool Enumerate(TMailHandlerHost& Host, int HandlerIndex) override;

private:
    bool Run(TMailHandlerHost& Host, rAccountVars& Account, TOperation Op) override;
    bool Run9x(TRegistry& Reg, rAccountVars& Account, TOperation Op);
    TOutlookKind FKind;
};
