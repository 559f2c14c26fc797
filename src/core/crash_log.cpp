/*
 * Appends failures to a log file and turns exceptions into readable text. log_error and log_fatal
 * each build an entry and hand it to append, which writes it under one lock for the whole process.
 * log_terminations puts a handler in front of the current terminate handler; it logs the exception
 * in flight and then passes control on. Logging swallows its own exceptions, so it can be called
 * while another failure is being handled.
 */
#include "core/crash_log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>

#include <cstdlib>
#define NBL_HAS_CXXABI 1
#endif

namespace nimbrel::core {

namespace {
// Shared by all CrashLog objects, since short-lived ones may write to the same file from different
// threads.
std::mutex& append_mutex() {
    static std::mutex mu;
    return mu;
}

std::filesystem::path& terminate_log_path() {
    static std::filesystem::path path;
    return path;
}

std::terminate_handler& previous_terminate() {
    static std::terminate_handler handler = nullptr;
    return handler;
}

// terminate can also be called with no exception in flight, hence the fixed text. The abort covers
// a missing previous handler and one that returns.
[[noreturn]] void log_then_terminate() {
    const std::string what = std::current_exception()
                                 ? describe_current_exception()
                                 : std::string("no failure in flight (a running thread's object was destroyed?)\n");
    CrashLog(terminate_log_path()).log_fatal("terminate: " + what);
    if (std::terminate_handler previous = previous_terminate()) previous();
    std::abort();
}
}  // namespace

void log_terminations(std::filesystem::path path) {
    // The path is set before the handler is installed, so the handler never finds it unset.
    terminate_log_path() = std::move(path);
    std::terminate_handler previous = std::set_terminate(log_then_terminate);
    // On a second call the previous handler is this one; storing it would make log_then_terminate
    // call itself without end.
    if (previous != log_then_terminate) previous_terminate() = previous;
}

std::string local_time_text(const char* pattern) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char buf[64];
    // strftime returns 0 when the text does not fit in the buffer, which gives an empty string.
    size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

std::string describe_exception(const std::exception& e) {
    const char* raw = typeid(e).name();
    std::string kind = raw;
#ifdef NBL_HAS_CXXABI
    // The Itanium ABI gives mangled names ("St13runtime_error"); MSVC's are readable already.
    int status = -1;
    char* readable = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    if (status == 0 && readable) kind = readable;
    // The demangler allocates its result with malloc, so free releases it; a null pointer is fine
    // here.
    std::free(readable);
#endif
    // MSVC puts the keyword in front: "class std::runtime_error" becomes "std::runtime_error".
    for (const char* tag : {"class ", "struct "})
        if (kind.rfind(tag, 0) == 0) kind.erase(0, std::char_traits<char>::length(tag));
    return kind + ": " + e.what();
}

std::string describe_current_exception() {
    try {
        auto ep = std::current_exception();
        if (!ep) return "unknown failure\n";
        // Rethrowing is the way to get at the type of the stored exception; the handlers below
        // sort it out.
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return describe_exception(e) + "\n";
    } catch (...) {
        return "unknown failure\n";
    }
}

CrashLog::CrashLog(std::filesystem::path path) : path_(std::move(path)) {}

void CrashLog::append(const std::string& text) noexcept {
    try {
        std::lock_guard lock(append_mutex());
        // Append mode creates a missing file and keeps earlier entries; binary mode leaves line
        // breaks as they are.
        std::FILE* f = std::fopen(path_.string().c_str(), "ab");
        if (!f) return;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    } catch (...) {
    }
}

void CrashLog::log_error(std::string_view tag, std::string_view description) noexcept {
    try {
        std::string entry = local_time_text("%Y-%m-%d %H:%M:%S") + " [" + std::string(tag) + "]\n";
        entry += description;
        if (entry.empty() || entry.back() != '\n') entry += '\n';
        entry += '\n';
        append(entry);
    } catch (...) {
    }
}

void CrashLog::log_fatal(std::string_view description) noexcept {
    try {
        std::string entry = local_time_text("%Y-%m-%d %H:%M:%S") + "\n";
        entry += description;
        // The time line ends in a break, so entry is never empty here, and an empty description
        // adds no second break.
        if (entry.back() != '\n') entry += '\n';
        append(entry);
    } catch (...) {
    }
}

}  // namespace nimbrel::core
