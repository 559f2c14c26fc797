/*
 * Writes the service's log lines to one stream. A request line is built in full from its parts,
 * with secret query values masked and control characters replaced, and then goes through
 * write_line, as the ready line and notes do. The mutex there is the only synchronisation, so
 * callers on several threads cannot mix their lines.
 */
#include "request_log.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

namespace nimbrel::devservice {
namespace {

// Matches anywhere in the lower-cased name, so "API_KEY" is caught and so is a harmless "monkey";
// hiding too much is the accepted side.
bool is_secret_name(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* word : {"key", "token", "pass", "secret", "signature", "auth"}) {
        if (name.find(word) != std::string::npos) return true;
    }
    return false;
}

// Keeps the text printable on one line.
std::string printable(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s)
        out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    return out;
}

}  // namespace

std::string mask_query(const std::string& query) {
    std::string out;
    size_t pos = 0;
    // The bound includes the end of the string so that a trailing '&' yields one last empty part
    // and is kept. "action=x&api_key=abc&" becomes "action=x&api_key=***&".
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = part.find('=');
        if (eq != std::string::npos && is_secret_name(part.substr(0, eq))) part = part.substr(0, eq + 1) + "***";
        // Testing pos as well keeps a leading '&', where the output is still empty at the second
        // part.
        if (!out.empty() || pos > 0) out += '&';
        out += part;
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return out;
}

void RequestLog::ready(const nlohmann::ordered_json& line) {
    write_line(line.dump());
}

void RequestLog::request(const char* server, int port, const std::string& method, const std::string& path,
                         const std::string& query, int status, uint64_t bytes, double ms) {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    std::string line = stamp;
    line += ' ';
    line += server;
    line += ':';
    line += std::to_string(port);
    line += " \"";
    line += printable(method);
    line += ' ';
    line += printable(path);
    if (!query.empty()) {
        line += '?';
        line += printable(mask_query(query));
    }
    char tail[96];
    std::snprintf(tail, sizeof tail, "\" %d %llu %.1fms", status, static_cast<unsigned long long>(bytes), ms);
    line += tail;
    write_line(line);
}

void RequestLog::note(const std::string& text) {
    write_line(printable(text));
}

void RequestLog::write_line(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fputs(line.c_str(), out_);
    std::fputc('\n', out_);
    // Flushed per line, so a process reading through a pipe sees each line at once.
    std::fflush(out_);
}

}  // namespace nimbrel::devservice
