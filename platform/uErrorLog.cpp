/*
 * Appends timestamped single-line entries to ErrorLog.txt in the program folder.
 * FormatErrorLogEntry builds the line, and WriteErrorLog rings the bell and appends it.
 * LogSwallowed reports the exception being handled only when CORVESSA_VERBOSE is exactly "1".
 */
#include "platform/uErrorLog.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "platform/uDialogs.h"
#include "platform/uProgramFolder.h"

void LogSwallowed(const char* Where) {
    const char* Verbose = std::getenv("CORVESSA_VERBOSE");
    if (!Verbose || std::string(Verbose) != "1") return;
    std::string What = "unknown error";
    try {
        // Outside a handler, or for a non-std exception, What stays "unknown error".
        if (auto E = std::current_exception()) std::rethrow_exception(E);
    } catch (const std::exception& E) {
        What = E.what();
    } catch (...) {
    }
    WriteErrorLog(std::string(Where) + ": " + What + " (ignored)");
}

std::string FormatErrorLogEntry(const std::string& Text) {
    timeval Now{};
    gettimeofday(&Now, nullptr);
    tm Local{};
    const time_t Seconds = Now.tv_sec;
    localtime_r(&Seconds, &Local);
    char Stamp[32];
    // Thirteen past two on March 5 at 9.042 seconds gives "03/05 14:13:09:042". tv_usec / 1000 is
    // the milliseconds.
    std::snprintf(Stamp, sizeof Stamp, "%02d/%02d %02d:%02d:%02d:%03d", Local.tm_mon + 1,
                  Local.tm_mday, Local.tm_hour, Local.tm_min, Local.tm_sec,
                  static_cast<int>(Now.tv_usec / 1000));
    // One line per entry: a line break inside the message is written out as "\n".
    std::string Entry = std::string(Stamp) + " ";
    Entry.reserve(Entry.size() + Text.size());
    for (size_t I = 0; I < Text.size(); ++I) {
        if (Text[I] == '\r' || Text[I] == '\n') {
            // A CR LF pair is one break, so "a\r\nb" becomes "a", a backslash, "n", then "b".
            if (Text[I] == '\r' && I + 1 < Text.size() && Text[I + 1] == '\n') ++I;
            Entry += "\\n";
        } else {
            Entry += Text[I];
        }
    }
    return Entry;
}

void WriteErrorLog(const std::string& Text) {
    // The error log is the last resort of error handling: it must never raise an error itself.
    try {
        Dialogs::Beep();
        const std::string Entry = FormatErrorLogEntry(Text) + "\r\n";
        const std::string Path = ProgramFile("ErrorLog.txt");
        // O_APPEND puts each write at the end of the file, even while other processes append.
        const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (Fd < 0) return;
        // One write per entry, so entries of several processes never interleave.
        size_t Done = 0;
        while (Done < Entry.size()) {
            const ssize_t W = ::write(Fd, Entry.data() + Done, Entry.size() - Done);
            // An interrupted write is retried. Zero or any other error gives up on the rest of the
            // entry.
            if (W < 0 && errno == EINTR) continue;
            if (W <= 0) break;
            Done += static_cast<size_t>(W);
        }
        ::close(Fd);
    } catch (...) {
    }
}
