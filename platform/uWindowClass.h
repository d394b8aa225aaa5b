// Window classes across processes: a program announces its class (TClient, TResponseMgr) on
// a local socket named after the class and the program folder; others find it, and tell it
// to quit or to close, through one line on that socket.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>

class QLocalServer;

class TWindowClassServer : public QObject {
public:
    TWindowClassServer(std::string ClassName, QObject* Parent = nullptr);
    ~TWindowClassServer() override;
    bool Listen();                 // false when another live process owns the class
    std::function<void()> OnQuit;  // "post WM_QUIT"
    std::function<void()> OnClose; // "close the window"

private:
    std::string FClassName;
    std::unique_ptr<QLocalServer> FServer;
};

std::string WindowClassSocketName(const std::string& ClassName);
bool FindWindowClass(const std::string& ClassName);  // a live program serves the class
bool PostQuitToClass(const std::string& ClassName);  // true when delivered (acted on later)
bool PostCloseToClass(const std::string& ClassName); // true when delivered
