// The connection log. Threads: main thread only.
#include "components/log.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "engine/exceptions.h"

namespace tvx {

namespace {

[[noreturn]] void raiseIo(int err, const std::string& what) {
    throw EInOutError(err, what + ": " + std::strerror(err));
}

std::string formatTime(std::time_t t, const char* format) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

}  // namespace

TLog::~TLog() {
    if (file_) std::fclose(file_);
}

std::string TLog::ShortDate(std::time_t t) {
    return formatTime(t, "%x");
}

std::string TLog::LongTime(std::time_t t) {
    return formatTime(t, "%X");
}

void TLog::LogLine(const std::string& text) {
    if (!file_) {
        if (Filename.empty()) return;
        // The previous run's log survives one restart. A failed rename (no
        // old log, a read-only folder) is not an error of its own: the open
        // below says what is wrong with the folder.
        const bool append = AppendFile || reopenAppending_;
        struct stat st {};
        if (KeepPrevious && !append && ::stat(Filename.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            std::rename(Filename.c_str(), (Filename + kPreviousLogSuffix).c_str());
        // Appending needs the file to exist, as the classic append does.
        file_ = std::fopen(Filename.c_str(), append ? "r+" : "w");
        if (file_ && append) std::fseek(file_, 0, SEEK_END);
        if (!file_) raiseIo(errno, "Cannot open the log " + Filename);
    }
    std::string line = text;
    std::time_t now = Now();
    if (TimeStamp) line = LongTime(now) + kLogStampSeparator + line;
    if (DateStamp) line = ShortDate(now) + kLogStampSeparator + line;
    line += '\n';
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
        const int err = errno ? errno : EIO;
        // A full disk keeps failing: the file is dropped, and a later line
        // opens it again (appending, so what was written stays).
        std::fclose(file_);
        file_ = nullptr;
        reopenAppending_ = true;
        raiseIo(err, "Cannot write the log " + Filename);
    }
}

}  // namespace tvx
