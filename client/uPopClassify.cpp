// The classification of the provider's messages: what each TOP reply says about its message,
// what happens after a verification and at the e-mail program's QUIT, and the marks of a
// retrieved message. Until the classification is built in, every message keeps the cleared
// record of its verification run: the TOP loop only needs to learn where each reply ends.
#include "uPopData3.h"

void TPopData::AnalyseTopLine(const std::string& Line) {
    SessionLog(Line);
    if (Line == ".") {
        ReplyEvent.SetEvent();
        return;
    }
    if (Line.compare(0, 4, "-ERR") == 0) EndLocalRun();
}

void TPopData::CheckToDelete(int) {}

void TPopData::CheckPending(int) {}

void TPopData::AfterVerify() {}

void TPopData::EndOfSession() {
    Finished = true;
}

std::string TPopData::MarkRetrReply(const std::string& Block) {
    // Nothing to mark: the rest of the reply passes unchanged.
    CmdIndex = 5;
    return Block;
}
