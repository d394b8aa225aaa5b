// A fresh program folder and a fresh folder of sibling programs for client core tests. The
// sibling programs are links to the stand-in, which records how it was started.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <cstdlib>
#include <functional>
#include <string>

struct TClientTestHome {
    QTemporaryDir Home;
    QTemporaryDir Bin;

    TClientTestHome() {
        setenv("CORVESSA_HOME", Home.path().toUtf8().constData(), 1);
        setenv("CORVESSA_BIN", Bin.path().toUtf8().constData(), 1);
        unsetenv("CORVESSA_ANSWERS");
    }
    std::string HomeFile(const std::string& Name) const {
        return Home.path().toStdString() + "/" + Name;
    }
    std::string BinFile(const std::string& Name) const {
        return Bin.path().toStdString() + "/" + Name;
    }
    void LinkStandIn(const std::string& Name) const {
        ::symlink(STANDIN_PATH, BinFile(Name).c_str());
    }
    static void Write(const std::string& Path, const std::string& Text) {
        QFile F(QString::fromStdString(Path));
        F.open(QIODevice::WriteOnly | QIODevice::Truncate);
        F.write(Text.data(), static_cast<qint64>(Text.size()));
    }
    static std::string Read(const std::string& Path) {
        QFile F(QString::fromStdString(Path));
        if (!F.open(QIODevice::ReadOnly)) return {};
        return F.readAll().toStdString();
    }
    static bool Exists(const std::string& Path) {
        struct stat St {};
        return ::stat(Path.c_str(), &St) == 0;
    }
    void WriteHome(const std::string& Name, const std::string& Text) const {
        Write(HomeFile(Name), Text);
    }
    std::string ReadHome(const std::string& Name) const { return Read(HomeFile(Name)); }
};

// A TCP port nobody listens on right now.
inline int FreeTcpPort() {
    QTcpServer S;
    S.listen(QHostAddress::LocalHost, 0);
    return S.serverPort();
}

// A UDP port nobody listens on: requests to it are refused at once.
inline int ClosedUdpPort() {
    QUdpSocket S;
    S.bind(QHostAddress::LocalHost, 0);
    return S.localPort();
}

// Waits for Cond while events run; generous, since the machine may be busy.
inline bool WaitFor(const std::function<bool()>& Cond, int Ms = 30000) {
    QElapsedTimer T;
    T.start();
    while (!Cond()) {
        if (T.elapsed() > Ms) return false;
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

// An account section as Configure writes it.
inline std::string AccountSection(const std::string& Name, bool Installed, int SmtpPort,
                                  int PopPort, int Serial, const std::string& Host) {
    return "[" + Name + "]\r\nAccount Name=" + Name +
           "\r\nAccount Type=Auto\r\nInstalled=" + (Installed ? "1" : "0") +
           "\r\nOLD SMTP Port=25\r\nOLD POP Host=" + Host +
           "\r\nOLD POP Port=110\r\nSMTP Port=" + std::to_string(SmtpPort) +
           "\r\nPOP Port=" + std::to_string(PopPort) + "\r\nSMTP Host=" + Host +
           "\r\nPOP Host=" + Host + "\r\neMail Address=" + Name +
           "@example.com\r\nSerial=" + std::to_string(Serial) + "\r\n";
}
