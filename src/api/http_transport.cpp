/*
 * Runs blocking HTTPS exchanges on libcurl handles borrowed from a pool. The constructor sets up
 * one share object, through which the handles use common connections, DNS results and TLS
 * sessions. perform takes a handle, points it at an Exchange on its own stack, runs the transfer
 * and returns the handle. While it runs, the callbacks collect or stream the body, watch for
 * silence and note in the Exchange why they stopped it; perform then turns those notes into the
 * response's error. The transport must outlive the calls running on it.
 */
#include "api/http_transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "api/system_chain_check.h"
#include "core/constants.h"

namespace nimbrel::api {

namespace {

using Clock = std::chrono::steady_clock;

// The local static makes the first caller do the setup while concurrent callers wait for it; later
// calls do nothing.
void global_init() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

// Header names ignore case, so a caller's "user-agent" matches the default "User-Agent". The casts
// matter because tolower is undefined for negative char values.
bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// State of one exchange, seen by libcurl's callbacks.
struct Exchange {
    CURL* handle = nullptr;
    const HttpRequest* request = nullptr;
    // Makes on_head run before the first block only, not before each one.
    bool head_seen = false;
    // A callback can only abort; libcurl then reports a general code. This flag, the next one,
    // too_large and read_timed_out keep the actual reason for perform.
    bool stopped_by_receiver = false;
    bool stopped_by_caller = false;
    std::string body;
    bool too_large = false;
    std::chrono::milliseconds read_timeout{15000};
    bool connected = false;
    bool read_timed_out = false;
    Clock::time_point last_activity = Clock::now();
    // Byte counters from the previous progress call; a change in either means that data moved.
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;

    void activity() { last_activity = Clock::now(); }
};

// Returning n accepts the block; returning any other count makes libcurl fail the transfer, which
// is how the refusals below end it.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t n = size * count;
    ex->activity();
    if (ex->request->on_data) {
        if (!ex->head_seen) {
            ex->head_seen = true;
            long status = 0;
            curl_off_t length = -1;
            curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_getinfo(ex->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            if (ex->request->on_head && !ex->request->on_head(static_cast<int>(status), length)) {
                ex->stopped_by_receiver = true;
                return 0;
            }
        }
        if (!ex->request->on_data(data, n)) {
            ex->stopped_by_receiver = true;
            return 0;
        }
        return n;
    }
    // Tested before appending, so the buffer never passes the limit of 33,554,432 bytes. With
    // 33,550,000 held, a block of 16,384 is refused whole, while a body of exactly the limit is
    // accepted.
    if (ex->body.size() + n > HttpTransport::MAX_BODY) {
        ex->too_large = true;
        return 0;
    }
    ex->body.append(data, n);
    return n;
}

size_t on_header(char*, size_t size, size_t count, void* user) {
    // Header lines count as activity too, so a slow head does not use up the wait for the body.
    static_cast<Exchange*>(user)->activity();
    return size * count;
}

// The connection is up (new or reused, TLS included): from here on the read time-out runs per wait.
int on_connected(void* user, char*, char*, int, int) {
    auto* ex = static_cast<Exchange*>(user);
    ex->connected = true;
    ex->activity();
    return CURL_PREREQFUNC_OK;
}

// libcurl calls this at least once a second while a transfer waits; any byte moved restarts the wait.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* ex = static_cast<Exchange*>(user);
    // Tested ahead of `connected`, so the caller can also cancel during name lookup or the TLS
    // handshake.
    if (ex->request->should_stop && ex->request->should_stop()) {
        ex->stopped_by_caller = true;
        return 1;
    }
    // Until the connection is up, only the connect time-out and the overall deadline apply.
    if (!ex->connected) return 0;
    if (down != ex->last_down || up != ex->last_up) {
        ex->last_down = down;
        ex->last_up = up;
        ex->activity();
        return 0;
    }
    // Checked only when libcurl calls in, so a 15 s time-out may fire up to about a second late.
    if (Clock::now() - ex->last_activity > ex->read_timeout) {
        ex->read_timed_out = true;
        return 1;
    }
    return 0;
}

}  // namespace

struct HttpTransport::Impl {
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by libcurl's own lock number, so a DNS
    // lookup does not block use of the connection cache.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    // Guards `idle` alone; a handle taken out belongs to one perform call until it is released.
    std::mutex pool_lock;
    std::vector<CURL*> idle;
    std::atomic<uint64_t> connections{0};
    // Owned here. Filled in the constructor and only read afterwards, which lets TLS callbacks on
    // several threads use it without a lock.
    std::vector<X509*> extra_certs;

    // Limits spare handles, not parallel exchanges: more may run at once, and those returned to a
    // full pool are destroyed.
    static constexpr size_t MAX_IDLE_HANDLES = 16;

    static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks[data].lock();
    }
    static void unlock_cb(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[data].unlock();
    }

    // The extra certificates join the context's own store, into which libcurl loads the system roots as well (this
    // libcurl does so after the call, newer ones before it), so both are trusted. A chain that reaches none of
    // them is put to the system's own chain engine (roots it installs on demand).
    static CURLcode prepare_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
        auto* self = static_cast<Impl*>(user);
        use_system_chain_check(static_cast<SSL_CTX*>(ssl_ctx));
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
        // The store takes its own reference to each certificate, so extra_certs still owns its
        // pointers and can offer them to the next context.
        for (X509* cert : self->extra_certs)
            X509_STORE_add_cert(store, cert);  // a certificate already present is no failure
        // OpenSSL's error queue belongs to the thread; an entry left here could be taken for a
        // failure of the handshake that follows.
        ERR_clear_error();
        return CURLE_OK;
    }

    void load_extra_certs(const std::string& path) {
        if (path.empty()) return;
        BIO* bio = BIO_new_file(path.c_str(), "r");
        if (!bio) {
            ERR_clear_error();
            return;
        }
        // Reading stops at the first entry that does not parse as well as at the end of the file;
        // certificates before it are kept.
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
            extra_certs.push_back(cert);
        ERR_clear_error();  // the end of the file reads as an error
        BIO_free(bio);
    }

    CURL* acquire() {
        {
            std::lock_guard lock(pool_lock);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        // Created outside the lock, so other threads are not held up meanwhile.
        CURL* h = curl_easy_init();
        if (h) curl_easy_setopt(h, CURLOPT_SHARE, share);
        return h;
    }

    void release(CURL* h) {
        // Must come before the handle is pooled: it drops the pointers to the Exchange and error
        // buffer on perform's stack, which are gone by the next use.
        curl_easy_reset(h);  // keeps the share, and with it the pooled connections
        {
            std::lock_guard lock(pool_lock);
            if (idle.size() < MAX_IDLE_HANDLES) {
                idle.push_back(h);
                return;
            }
        }
        curl_easy_cleanup(h);
    }
};

HttpTransport::HttpTransport(const std::string& extra_ca_file) : impl_(std::make_unique<Impl>()) {
    // Has to precede the other libcurl calls here.
    global_init();
    impl_->load_extra_certs(extra_ca_file);
    impl_->share = curl_share_init();
    // The lock callbacks are in place before any handle uses the share; without them, threads
    // would change the shared caches at the same time.
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpTransport::~HttpTransport() {
    // Handles go first: libcurl refuses to clean up a share that is still attached to one.
    for (CURL* h : impl_->idle)
        curl_easy_cleanup(h);
    curl_share_cleanup(impl_->share);
    for (X509* cert : impl_->extra_certs)
        X509_free(cert);
}

uint64_t HttpTransport::connections_opened() const {
    return impl_->connections.load();
}

size_t HttpTransport::extra_certificates() const {
    return impl_->extra_certs.size();
}

HttpResponse HttpTransport::perform(const HttpRequest& request) {
    HttpResponse response;
    CURL* h = impl_->acquire();
    if (!h) {
        response.error = "cannot create an HTTP handle";
        return response;
    }

    // Rounded up to at least 1 ms: 2.5 s gives 2500 and 0 gives 1. A plain 0 would make libcurl
    // use its own long default for connecting.
    const auto timeout_ms = static_cast<long>(std::max(1.0, std::ceil(request.timeout * 1000)));
    Exchange ex;
    ex.handle = h;
    ex.request = &request;
    ex.read_timeout = std::chrono::milliseconds(timeout_ms);
    char errbuf[CURL_ERROR_SIZE] = {0};

    std::vector<std::pair<std::string, std::string>> headers = {{"Accept", "application/json"},
                                                                {"User-Agent", std::string(USER_AGENT)}};
    // Each caller header is compared with those already in the list, its own earlier ones
    // included, so of two with the same name the later value wins and one line is sent.
    for (const auto& [name, value] : request.headers) {
        bool replaced = false;
        for (auto& h2 : headers)
            if (same_name(h2.first, name)) h2.second = value, replaced = true;
        if (!replaced) headers.emplace_back(name, value);
    }
    bool has_type = false;
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
        has_type = has_type || same_name(name, "Content-Type");
        // curl_slist_append copies the text, so the temporary string may go.
        list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    // No "Expect: 100-continue" round trip, and no form content type that libcurl would add to a bare POST.
    list = curl_slist_append(list, "Expect:");
    if (!has_type) list = curl_slist_append(list, "Content-Type:");

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Plain http is refused here for the first address, and below for redirects.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // Keeps libcurl from using signals for its time-outs, which is unsafe with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 16L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    // Runs when a TLS context is set up for a new connection; a reused connection skips it.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Impl::prepare_ssl_ctx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, impl_.get());
    const auto connect_ms =
        request.connect_timeout > 0 ? static_cast<long>(std::ceil(request.connect_timeout * 1000)) : timeout_ms;
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    // libcurl races IPv6 and IPv4 itself; the same delay as the measurement engine's (its default is 200 ms).
    curl_easy_setopt(h, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 250L);
    // With the default time-out of 15 s, an ordinary call is limited to 30 s overall. A streamed
    // one without its own deadline gets 0, which sets no limit.
    const double deadline =
        request.deadline > 0 ? request.deadline : (request.on_data ? 0 : DEFAULT_DEADLINE_FACTOR * request.timeout);
    if (deadline > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::ceil(deadline * 1000)));
    if (request.low_speed_bytes > 0 && request.low_speed_seconds > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
        // Rounded up because libcurl takes whole seconds: 0.5 becomes 1, where cutting it to 0
        // would switch the check off.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(request.low_speed_seconds)));
    }
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
    // Despite the name, 0 turns the callback on; without it neither should_stop nor the read
    // time-out would work.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        // Tells libcurl not to wait for a body, which a HEAD answer lacks even when it gives a
        // Content-Length.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl reads POSTFIELDS during the transfer without copying: the text must outlive the perform call.
        static const std::string no_body;
        const std::string& body = request.body ? *request.body : no_body;
        // The explicit size lets a body contain zero bytes; otherwise libcurl would measure it
        // with strlen.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        // Other verbs, such as PUT or DELETE, reuse the POST setup and change only the method
        // name.
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    long connects = 0;
    // Counted before looking at rc, so connections opened by exchanges that later failed are
    // included.
    if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0)
        impl_->connections += static_cast<uint64_t>(connects);

    // An HTTP error status still counts as an obtained response: a 404 gives ok = true with status
    // 404.
    if (rc == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        response.ok = true;
        response.status = static_cast<int>(status);
        response.body = std::move(ex.body);
    } else if (ex.stopped_by_caller) {
        response.error = "Transfer stopped";
    } else if (ex.read_timed_out) {
        char text[64];
        std::snprintf(text, sizeof text, "Read timed out: no data for %g s", timeout_ms / 1000.0);
        response.error = text;
    } else if (ex.stopped_by_receiver) {
        // The status is passed on though ok stays false, so a caller whose on_head refused the
        // answer can see what it was.
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        response.status = static_cast<int>(status);
        response.error = "Transfer stopped by the receiver";
    } else if (ex.too_large) {
        response.too_large = true;
        response.error = TOO_LARGE;
    } else {
        // The buffer usually has more detail than the general text for the code, but libcurl may
        // leave it empty.
        response.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        while (!response.error.empty() && (response.error.back() == '\n' || response.error.back() == '\r'))
            response.error.pop_back();
    }
    // Another thread may take the handle from here on, so everything needed from it has been read
    // above. The reset inside also lets go of the header list before it is freed.
    impl_->release(h);
    curl_slist_free_all(list);
    return response;
}

}  // namespace nimbrel::api
