#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbrel::core {

// "crash.log": only ever appended to; writing it never fails the caller.
class CrashLog {
  public:
    explicit CrashLog(std::filesystem::path path);

    // "<local time> [tag]\n<description>\n\n" — the description gets its own line break when it lacks one.
    void log_error(std::string_view tag, std::string_view description) noexcept;
    // The top-level entry: the time line, then the failure.
    void log_fatal(std::string_view description) noexcept;

    const std::filesystem::path& path() const { return path_; }

  private:
    void append(const std::string& text) noexcept;
    std::filesystem::path path_;
};

// From here on, a failure that ends the process through std::terminate (one escaping a thread or a noexcept
// function, a running thread object destroyed) is appended to `path` as a top-level entry first; the previous
// handler then runs as before (printing and aborting).
void log_terminations(std::filesystem::path path);

// Local time by a strftime pattern, e.g. "%Y-%m-%d %H:%M:%S".
std::string local_time_text(const char* pattern);

// "<kind>: <message>", the kind being the failure's type as written in the source ("std::runtime_error").
std::string describe_exception(const std::exception& e);

// The description of the exception in flight: its type, message and, where available, the call trace.
std::string describe_current_exception();

}  // namespace nimbrel::core
