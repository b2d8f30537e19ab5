// TLog: the connection log, one line per event in a text file.
//
// The file opens at the first line logged (appending or created anew) and
// stays open until the component goes; every line is flushed at once, so a
// crash loses nothing already logged. With both stamps a line reads
// date, " - ", time, " - ", message.
//
// Threads: main thread only.
#pragma once

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "components/TvComponent.h"

namespace tvx {

constexpr const char* kDefaultLogFile = "Log.txt";
constexpr const char* kLogStampSeparator = " - ";
constexpr const char* kPreviousLogSuffix = ".1";

class TLog : public TTvxComponent {
  public:
    explicit TLog(TTvxComponent* owner = nullptr) : TTvxComponent(owner) {}
    ~TLog() override;

    std::string Filename = kDefaultLogFile;
    bool AppendFile = false;
    bool DateStamp = false;
    bool TimeStamp = false;
    // When the file is created anew, an existing one is first kept beside it
    // as Filename + ".1" (the previous run's log), replacing an older one.
    bool KeepPrevious = false;
    bool Logopen() const { return file_ != nullptr; }

    // Writes one line. Raises EInOutError when the file cannot be opened
    // or written; the next line tries again.
    void LogLine(const std::string& text);

    // The clock the stamps read; tests replace it.
    std::function<std::time_t()> Now = [] { return std::time(nullptr); };

    // The system's short date and long time formats.
    static std::string ShortDate(std::time_t t);
    static std::string LongTime(std::time_t t);

  private:
    std::FILE* file_ = nullptr;
    bool reopenAppending_ = false;  // a write failed after the file was made
};

}  // namespace tvx
