// The five requests of the client to the central service: port test, authorization,
// stamp, validation and (through TTrustCheck) trust, with their time-outs, retries and the
// authorization pacing. The client's main object owns one TServiceRequests and fills in
// TServiceClientLink for what these routines read from or show in the client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "common/uThreadTimer.h"
#include "protocol/uPlainUDPSocket.h"
#include "protocol/uTrustCheck.h"

// Ports and hosts from the client's settings, handed over at every account load.
struct rServiceSettings {
    int AuthPort = 2600;     // "AuthPort": PORTTEST, AUTHORIZE
    int ForewardPort = 2601; // "ForewardPort": STAMP
    int VerifyPort = 2602;   // "Verify Port": VALIDATE
    int TrustPort = 2603;    // "Trust Port": trust requests
    // The default service host (deployment value); trust requests go there. Empty means
    // DeploymentValue("CORVESSA_SERVICE_HOST").
    std::string DefaultServiceHost;
    // Empty means "Trust.FN" in the program folder.
    std::string TrustFileName;
};

// What the requests read from the running client and what they change in it.
class TServiceClientLink {
public:
    virtual ~TServiceClientLink() = default;
    // The service host as the user set it (the Advanced page's host field).
    virtual std::string ServiceHost() const = 0;
    // The address of the current account; validation requests carry it.
    virtual std::string AccountAddress() const = 0;
    // The tray icon follows the connection check: normal state when Connected, else its
    // "No Internet Connection" state.
    virtual void ServiceConnectionChanged(bool Connected) = 0;
};

enum TConnectionState { csNotChecked = 0, csConnected = 1, csFailed = 2 };

// The validation requests of one mail check in flight together. Each goes out as soon as the
// window has room, with its own number, time-out and attempts (those of a single validation:
// three, 15 s each, none after "NO" from the trust check), and each answer is matched to its
// request by the number it carries, in whatever order the answers come. Waiting for one
// answer reads the others as they come and lets pending events run.
class TValidationWindow {
public:
    static constexpr int DefaultWindow = 16;

    TValidationWindow(TTrustCheck& Trust, int VerifyPort, std::string AccountAddress,
                      int Window = DefaultWindow, int TimeOutMs = 15000, int Attempts = 3);
    ~TValidationWindow();
    TValidationWindow(const TValidationWindow&) = delete;
    TValidationWindow& operator=(const TValidationWindow&) = delete;

    // Starts asking about Reference (the stamp, a colon and the validation host) unless it
    // is asked already; never waits for an answer (a host not yet in the trust list is asked
    // about first, as a single validation does).
    void Start(const std::string& Reference);
    // The service's reply word for Reference ("NO" for an untrusted host); starts it when it
    // was not. Raises "Corvessa Server Not responding to Validation Request" when no attempt
    // brought an answer.
    std::string Result(const std::string& Reference);
    // Takes the answers that came, sends what the window has room for, and tries again
    // what timed out; never waits.
    void Poll();

    // Datagrams awaiting an answer.
    int Outstanding() const { return static_cast<int>(FByNumber.size()); }
    int MostOutstanding() const { return FMostOutstanding; } // the most at one time
    int DatagramsSent() const { return FSent; }              // retries included

private:
    enum TLookupState { vsQueued, vsSent, vsAnswered, vsFailed };
    struct rLookup {
        std::string Stamp, Host;
        TLookupState State = vsQueued;
        int Attempts = 0;
        uint32_t Number = 0; // of the attempt in flight
        std::chrono::steady_clock::time_point Deadline{};
        std::string Reply;
    };
    int SocketFor(const std::string& Host); // -1 when the host cannot be reached
    void Send(const std::string& Key, rLookup& L);
    void AttemptFailed(const std::string& Key, rLookup& L);
    void ReadAnswers(const std::string& Host, int Fd);
    void Wait(int Ms);

    TTrustCheck& FTrust;
    int FPort;
    std::string FAddress;
    int FWindow, FTimeOutMs, FAttempts;
    std::map<std::string, rLookup> FLookups;   // by reference
    std::map<std::string, int> FSockets;       // by validation host: connected datagrams
    std::map<uint32_t, std::string> FByNumber; // attempt number -> reference
    std::deque<std::string> FQueue;            // waiting for room, in order
    uint32_t FNextNumber = 0;
    int FMostOutstanding = 0, FSent = 0;
};

class TServiceRequests {
public:
    static constexpr int PortTestTimeOutMs = 10000;
    static constexpr int RequestTimeOutMs = 15000;
    static constexpr int Attempts = 3;

    explicit TServiceRequests(TServiceClientLink& Link);
    ~TServiceRequests();
    TServiceRequests(const TServiceRequests&) = delete;
    TServiceRequests& operator=(const TServiceRequests&) = delete;

    // At every account load: new sockets from the settings, the trust checker once per
    // run, then a fresh connection check.
    void CreateServiceSockets(const rServiceSettings& Settings);

    bool PortTest();
    bool CheckServiceConnection();
    // ReplyHead receives the part of the reply before its first blank ("code,N"), StampHost
    // the rest. Three "DENIED" replies leave both empty without an error.
    void Authorize(std::string& ReplyHead);
    void RequestStamp(const std::string& AuthCode, const std::string& Recipients,
                      std::string& Reply);
    // Reference: the stamp, a colon and the validation host. "NO" without any datagram
    // when the host is not trusted.
    void ValidateStamp(const std::string& Reference, std::string& Reply);
    // A window for the validations of one mail check, for the current account's address.
    std::unique_ptr<TValidationWindow> ValidationWindow();

    // The 10 ms tick of the client's timer thread: counts the transmit counter down.
    void TransmitTimerTimer();
    // Registers TransmitTimerTimer on the client's timer (base period 1 ms: count 10).
    int AttachTransmitTimer(TThreadTimer& Timer, int Count = 10);
    // After a successful authorization with pacing N: interval and counter := 10 * N ticks.
    void SetTransmitPacing(int N);

    // Session values
    TConnectionState ConnectionState = csNotChecked;
    bool NoConnectionNoticeShown = false;
    std::string AuthorizationCode;
    std::string StampHost;
    int TransmitInterval = 0;            // 10 ms ticks; main thread only
    std::atomic<int> TransmitCounter{0}; // 10 ms ticks; also the timer thread
    int RetryPauseMs = 5000;             // pause after a failed attempt

    TPlainUDPSocket* AuthSocket() { return FAuthSocket.get(); }
    TPlainUDPSocket* StampSocket() { return FStampSocket.get(); }
    TPlainUDPSocket* ValidateSocket() { return FValidateSocket.get(); }
    TTrustCheck* TrustCheck() { return FTrustCheck.get(); }
    const rServiceSettings& Settings() const { return FSettings; }

private:
    void RequireSockets() const;
    TServiceClientLink& FLink;
    rServiceSettings FSettings;
    std::unique_ptr<TPlainUDPSocket> FAuthSocket;
    std::unique_ptr<TPlainUDPSocket> FStampSocket;
    std::unique_ptr<TPlainUDPSocket> FValidateSocket;
    std::unique_ptr<TTrustCheck> FTrustCheck;
};
