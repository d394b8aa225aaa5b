// The client's side of a POP3 session under a harness: a classification that answers from a
// few settings, and a host with no window, tray or display.
#pragma once

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "mail/uClassify.h"
#include "mail/uPopData3.h"

// A classification whose answers come from the public fields, which a harness sets before a
// session.
class TFuzzClassify : public TClassifyHost {
public:
    int Handling = 4;
    std::string StampReply = "OK";
    // When true, IsWhitelisted answers yes for any address, and WhitelistedOnes is not consulted.
    bool Whitelisted = false;              // every sender
    std::set<std::string> WhitelistedOnes; // these senders
    int MsgHandling() override { return Handling; }
    bool IsWhitelisted(const std::string& Address) override {
        return Whitelisted || WhitelistedOnes.count(Address) > 0;
    }
    // Every stamp gets StampReply, whatever account or text comes with it.
    std::string ValidateStamp(TAccount*, const std::string&) override { return StampReply; }
    // No challenges are sent, so a session causes no outgoing mail.
    void SendChallenges(TAccount&, const TSaveStringList&, const std::string&, int,
                        const std::string&, bool) override {}
};

// A POP3 host whose filter and response choices come from Mode and Response. Window, tray and
// preview calls do nothing.
class TFuzzPopHost : public TPopHost {
public:
    int Mode = 0;
    int Response = 0;
    std::atomic<int> State{0};
    TFuzzClassify Classifier;
    int FilterMode() override { return Mode; }
    int ResponseChoice() override { return Response; }
    int HoldDays() override { return 3; }
    bool IsPreviewAvailable() override { return false; }
    bool IsPreviewReady() override { return false; }
    void ShowWorking() override {}
    void ShowText(const std::string&) override {}
    void ShowNormal() override {}
    void ShowMailWaiting() override {}
    // The preview state is this object's own atomic, so callers share one value per host.
    std::atomic<int>& PreviewState() override { return State; }
    void SetCapturedLogin(const std::string&) override {}
    bool LogSelection(std::string&) override { return false; }
    void ShowDiagnostic(const std::string&) override {}
    void PostRelease(TAccountSession*) override {}
    // A single serial, 1, is reported.
    std::vector<int> GetSerials() override { return {1}; }
    // Files go to the process's scratch folder, which ClearFuzzFolder can empty between runs.
    std::string Folder() override { return FuzzFolder(); }
    void ReportError(const std::exception&) override {}
    TClassifyHost& Classify() override { return Classifier; }
};
