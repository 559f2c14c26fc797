/*
 * Runs the nimbrel-devservice binary as a child process for tests and talks to it over HTTPS
 * through libcurl. start() creates a temporary folder, launches the program with its streams going
 * to log files there, and polls for one line of JSON from which it takes the ports, the CA file
 * and the demo account. Requests then build their URLs from those ports, and the admin helpers go
 * through admin_call(), which adds the token read at start and leaves failures in error_. stop(),
 * which the destructor also calls, ends the child and deletes the folder, so the logs have to be
 * read before it.
 */
#include "support/devservice_fixture.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#ifndef NBL_DEVSERVICE_PATH
#error "NBL_DEVSERVICE_PATH must name the nimbrel-devservice binary"
#endif

namespace nimbrel::test_support {
namespace {

// A file that cannot be opened gives an empty string, which callers cannot tell from an empty
// file.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// libcurl may deliver one body in many pieces, so each is appended. Returning a count other than
// the one received would make libcurl abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// libcurl passes one whole header line per call. The blank line that ends a block has no colon and
// is dropped.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    std::string line(data, size * count);
    // A new status line (after a 100 Continue or a redirect) starts a new header block.
    if (line.rfind("HTTP/", 0) == 0) headers->clear();
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        // For an empty value only "\r\n" is left here, nothing is found, and npos + 1 wraps to 0,
        // so the erase clears the rest.
        value.erase(value.find_last_not_of(" \t\r\n") + 1);
        headers->emplace_back(line.substr(0, colon), value);
    }
    return size * count;
}

void global_curl_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Waits for the child up to `timeout`; returns its exit status, -1 when it did not end or was killed.
int wait_child(pid_t pid, std::chrono::milliseconds timeout, bool& ended) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // The child is checked before the deadline, so a timeout of zero is a plain poll, as
        // start() uses it. `ended` tells a child still running from one ended by a signal, since
        // both return -1.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            ended = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // A failing waitpid, for example on a child already reaped, counts as ended: there is
        // nothing left to wait for.
        if (r < 0) {
            ended = true;
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ended = false;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

// Exceptions are off, so a malformed body gives a discarded value. Its is_object() is false, which
// is what callers here test before reading fields.
nlohmann::json HttpReply::json() const {
    return nlohmann::json::parse(body, nullptr, false);
}

// Names are compared without regard to case, as HTTP requires. The first of several equal names
// wins, and an absent header looks the same as an empty one.
std::string HttpReply::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
}

std::string DevService::binary_path() {
    return NBL_DEVSERVICE_PATH;
}

DevService::~DevService() {
    stop();
}

bool DevService::start(const DevServiceOptions& options) {
    if (running()) {
        error_ = "already running";
        return false;
    }
    global_curl_init();
    std::string pattern = (std::filesystem::temp_directory_path() / "nbl-devservice-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so afterwards `pattern` holds the real path.
    if (!::mkdtemp(pattern.data())) {
        error_ = "mkdtemp failed";
        return false;
    }
    temp_root_ = pattern;
    remove_temp_ = true;
    // A folder named by the caller is not itself marked for removal: stop() deletes temp_root_, so
    // data kept elsewhere survives for a later start().
    data_dir_ = options.data_dir.empty() ? temp_root_ / "data" : options.data_dir;
    stdout_path_ = temp_root_ / "stdout.log";
    stderr_path_ = temp_root_ / "stderr.log";

    std::vector<std::string> args = {binary_path(),
                                     "--data",
                                     data_dir_.string(),
                                     "--port",
                                     "0",
                                     "--measure-ports",
                                     std::to_string(options.measure_ports)};
    if (options.seed_demo) args.insert(args.end(), {"--seed", "demo"});
    if (options.chunked) args.emplace_back("--chunked");
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    std::vector<char*> argv;
    // These pointers refer to the strings inside `args`, which must not change from here until
    // execv.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Opened before the fork, so the log exists by the time the parent polls it. O_CLOEXEC closes
    // these descriptors in the new program, while the dup2 copies do not carry the flag and stay
    // open as its output streams.
    int out_fd = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err_fd = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // The service must not outlive a test binary that crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between fork and prctl, no death signal would come any more. The
        // child then already has another parent, so it leaves at once.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    if (pid < 0) {
        error_ = "fork failed";
        return false;
    }
    pid_ = pid;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string first_line;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = read_file(stdout_path_);
        // The line may be caught half written, so it is taken once its newline is there.
        size_t nl = text.find('\n');
        if (nl != std::string::npos) {
            first_line = text.substr(0, nl);
            break;
        }
        bool ended = false;
        int status = wait_child(pid_, std::chrono::milliseconds(0), ended);
        if (ended) {
            // wait_child has reaped the process, so its pid may be reused. Clearing it keeps
            // stop() from signalling a stranger.
            pid_ = -1;
            error_ = "the service exited with status " + std::to_string(status) + ": " + read_file(stderr_path_);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After a timeout `first_line` is empty and parses to a discarded value, so silence and a
    // garbled line share the error path below.
    ready_ = nlohmann::json::parse(first_line, nullptr, false);
    if (!ready_.is_object() || !ready_.contains("api_port") || !ready_.contains("measure_ports") ||
        !ready_.contains("ca")) {
        // The message is built before stop(), which deletes the stderr log it quotes.
        error_ = "no ready line; stdout: '" + first_line + "', stderr: " + read_file(stderr_path_);
        stop();
        return false;
    }
    api_port_ = ready_["api_port"].get<int>();
    measure_ports_ = ready_["measure_ports"].get<std::vector<int>>();
    ca_ = ready_["ca"].get<std::string>();
    if (ready_.contains("demo")) {
        demo_ = {ready_["demo"].value("email", ""), ready_["demo"].value("password", ""),
                 ready_["demo"].value("api_key", "")};
    }
    admin_token_ = read_file(data_dir_ / "admin.token");
    return true;
}

// Returns the service's exit status, or -1 when none was running, it ended by a signal or it had
// to be killed. A second call finds pid_ and remove_temp_ cleared and does nothing.
int DevService::stop() {
    int status = -1;
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        bool ended = false;
        status = wait_child(pid_, std::chrono::seconds(15), ended);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            // SIGKILL cannot be caught. This second wait collects the child so that no zombie
            // stays behind.
            wait_child(pid_, std::chrono::seconds(5), ended);
            status = -1;
        }
        pid_ = -1;
    }
    if (remove_temp_) {
        // With an error code remove_all reports a failed removal without throwing, which matters
        // because the destructor runs this.
        std::error_code ec;
        std::filesystem::remove_all(temp_root_, ec);
        remove_temp_ = false;
    }
    return status;
}

std::string DevService::base_url() const {
    return "https://127.0.0.1:" + std::to_string(api_port_);
}

// An index past the last measuring port gives an empty string, not an exception.
std::string DevService::measure_url(size_t index) const {
    return index < measure_ports_.size() ? "https://127.0.0.1:" + std::to_string(measure_ports_[index]) : std::string();
}

std::string DevService::log_text() const {
    return read_file(stdout_path_);
}

HttpReply DevService::request(const std::string& method, const std::string& path, const std::string& body,
                              const std::vector<std::string>& headers) const {
    return request_url(method, base_url() + path, body, headers, true);
}

// Takes a full URL, so tests can also reach the measuring ports. With `verify_with_ca` false,
// verification stays on but uses libcurl's default roots. An HTTP error status is a normal reply;
// `error` is filled when the transfer itself fails.
HttpReply DevService::request_url(const std::string& method, const std::string& url, const std::string& body,
                                  const std::vector<std::string>& headers, bool verify_with_ca) const {
    global_curl_init();
    HttpReply reply;
    CURL* curl = curl_easy_init();
    if (!curl) {
        reply.error = "curl_easy_init failed";
        return reply;
    }
    curl_slist* list = nullptr;
    for (const auto& h : headers)
        list = curl_slist_append(list, h.c_str());
    // A body without a Content-Type header of its own would be sent as a form; tests send raw bytes.
    bool has_type = false;
    for (const auto& h : headers)
        has_type = has_type || strncasecmp(h.c_str(), "Content-Type:", 13) == 0;
    if (!body.empty() && !has_type) list = curl_slist_append(list, "Content-Type: application/json");
    // An empty value removes the Expect header, which libcurl may otherwise add to larger bodies
    // and then pause for a 100 Continue.
    list = curl_slist_append(list, "Expect:");
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // CURLOPT_CUSTOMREQUEST changes just the method word. Without NOBODY libcurl would wait for
    // the body that a HEAD reply's Content-Length announces.
    if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        // libcurl does not copy this buffer, so `body` must live until the transfer ends. The
        // explicit size below lets it hold zero bytes and makes an empty POST send a length of 0.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    // Keeps sequences such as "/../" in the path, which libcurl would otherwise resolve before
    // sending.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    if (verify_with_ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    } else {
        reply.error = std::string(curl_easy_strerror(rc)) + (errbuf[0] ? std::string(": ") + errbuf : "");
        // A response cut short still reports its status; keep it so tests can tell "no answer" from "cut".
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    }
    // The handle refers to this list without copying it, so it is freed after the transfer.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

// A null `body` sends no body at all. Any status but 200 is recorded in error_, for example "admin
// faults: HTTP 404 ..."; status 0 means no HTTP answer came, so the transport error is used
// instead.
HttpReply DevService::admin_call(const std::string& method, const std::string& route,
                                 const nlohmann::json& body) const {
    HttpReply reply = request(method, "/__admin/" + route, body.is_null() ? std::string() : body.dump(),
                              {"X-Admin-Token: " + admin_token_});
    if (reply.status != 200) {
        error_ = "admin " + route + ": " +
                 (reply.status ? "HTTP " + std::to_string(reply.status) + " " + reply.body : reply.error);
    }
    return reply;
}

nlohmann::json DevService::journal(const std::string& path_prefix, int64_t since) const {
    CURL* curl = curl_easy_init();
    // Escaping keeps the prefix one query value: "/a&b" becomes "%2Fa%26b", where a bare "&" would
    // start another parameter.
    char* escaped = curl_easy_escape(curl, path_prefix.c_str(), static_cast<int>(path_prefix.size()));
    std::string route = "journal?since=" + std::to_string(since) + "&path=" + (escaped ? escaped : "");
    curl_free(escaped);
    curl_easy_cleanup(curl);
    HttpReply reply = admin_call("GET", route, nullptr);
    if (reply.status != 200) return nullptr;
    auto j = reply.json();
    // Null covers both a failed call and a reply without entries; a call that matched nothing can
    // still return an empty array.
    return j.is_object() && j.contains("entries") ? j["entries"] : nlohmann::json();
}

bool DevService::clear_journal() const {
    return admin_call("DELETE", "journal", nullptr).status == 200;
}

// Returns the id the service gave the fault, or -1 when the call failed or the reply has no id.
int64_t DevService::set_fault(const nlohmann::json& fault) const {
    HttpReply reply = admin_call("POST", "faults", fault);
    auto j = reply.json();
    return reply.status == 200 && j.is_object() && j.contains("id") ? j["id"].get<int64_t>() : -1;
}

bool DevService::clear_faults() const {
    return admin_call("DELETE", "faults", nullptr).status == 200;
}

bool DevService::reset() const {
    return admin_call("POST", "reset", nullptr).status == 200;
}

bool DevService::set_measure_chunked(bool chunked) const {
    return admin_call("POST", "settings", {{"measure_chunked", chunked}}).status == 200;
}

// Null stands for a failed call, and set_token_ttl() and expire_tokens() judge success by it
// alone.
nlohmann::json DevService::admin(const std::string& op, const nlohmann::json& args) const {
    HttpReply reply = admin_call("POST", "ops/" + op, args);
    if (reply.status != 200) return nullptr;
    return reply.json();
}

int64_t DevService::queue_command(int64_t agent_id, const std::string& type, const nlohmann::json& params) const {
    auto j = admin("queue", {{"agent_id", agent_id}, {"type", type}, {"params", params}});
    return j.is_object() && j.contains("id") ? j["id"].get<int64_t>() : -1;
}

bool DevService::set_token_ttl(const std::string& email, int seconds) const {
    return !admin("set-token-ttl", {{"email", email}, {"seconds", seconds}}).is_null();
}

bool DevService::expire_tokens(const std::string& email) const {
    return !admin("expire-tokens", {{"email", email}}).is_null();
}

// Runs the same binary a second time on the service's data folder, so start() must have come
// first. Standard output is captured; standard error stays that of the test. A program that could
// not be executed gives 127.
int DevService::run_admin_cli(const std::vector<std::string>& args, std::string* out) const {
    std::filesystem::path out_path = temp_root_ / ("admin-" + std::to_string(::getpid()) + ".out");
    std::vector<std::string> all = {binary_path(), "admin", "--data", data_dir_.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_fd, STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_fd);
    if (pid < 0) return -1;
    bool ended = false;
    int status = wait_child(pid, std::chrono::seconds(60), ended);
    // On a timeout the status stays -1, and `out` still receives what was written before the kill.
    if (!ended) {
        ::kill(pid, SIGKILL);
        wait_child(pid, std::chrono::seconds(5), ended);
    }
    if (out) *out = read_file(out_path);
    std::error_code ec;
    std::filesystem::remove(out_path, ec);
    return status;
}

}  // namespace nimbrel::test_support
