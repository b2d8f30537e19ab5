// The connection log. Threads: main thread only.
#include "components/log.h"

#include <cerrno>
#include <cstring>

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
        // Appending needs the file to exist, as the classic append does.
        file_ = std::fopen(Filename.c_str(), AppendFile ? "r+" : "w");
        if (file_ && AppendFile) std::fseek(file_, 0, SEEK_END);
        if (!file_) raiseIo(errno, "Cannot open the log " + Filename);
    }
    std::string line = text;
    std::time_t now = Now();
    if (TimeStamp) line = LongTime(now) + kLogStampSeparator + line;
    if (DateStamp) line = ShortDate(now) + kLogStampSeparator + line;
    line += '\n';
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0)
        raiseIo(errno ? errno : EIO, "Cannot write the log " + Filename);
}

}  // namespace tvx
