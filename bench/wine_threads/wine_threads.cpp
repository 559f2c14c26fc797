// The engine's thread, connect and poll pattern with nothing else of the engine: N threads, each opens a
// non-blocking socket, connects, waits for it with poll in 50-ms slices, sends one HTTP request and receives
// into a 2-MiB buffer after a poll for readability (download), or sends 1-MiB slices after a poll for room
// (upload). Plain HTTP, no TLS, no lock of ours between the threads: what it shows under Wine is Wine's.
// With RECORD_WORK 1 each 16 KiB moved also costs a pass over its bytes and one small malloc and free, as
// OpenSSL 3.0's record layer takes for every TLS 1.3 record it decrypts or encrypts; 2 makes the pass alone. The same
// source builds for Linux (poll) and for Windows (WSAPoll).
//   wine_threads HOST PORT PATH [down|up] [THREADS] [SECONDS] [RECORD_WORK]
// Prints one line of figures: threads, how many connected and when, Mbit/s, calls made, CPU time.
#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
using Sock = SOCKET;
using PollFd = WSAPOLLFD;
static int poll_fds(PollFd* p, unsigned n, int ms) {
    return WSAPoll(p, n, ms);
}
static bool would_block() {
    return WSAGetLastError() == WSAEWOULDBLOCK;
}
static bool connect_pending() {
    return WSAGetLastError() == WSAEWOULDBLOCK;
}
static void close_sock(Sock s) {
    closesocket(s);
}
static bool set_nonblocking(Sock s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}
static double cpu_seconds() {
    FILETIME c, e, k, u;
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
    auto v = [](FILETIME f) {
        return (static_cast<unsigned long long>(f.dwHighDateTime) << 32 | f.dwLowDateTime) / 1e7;
    };
    return v(k) + v(u);
}
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
using Sock = int;
using PollFd = pollfd;
constexpr Sock INVALID_SOCKET = -1;
static int poll_fds(PollFd* p, unsigned n, int ms) {
    return ::poll(p, n, ms);
}
static bool would_block() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}
static bool connect_pending() {
    return errno == EINPROGRESS;
}
static void close_sock(Sock s) {
    ::close(s);
}
static bool set_nonblocking(Sock s) {
    return fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) == 0;
}
static double cpu_seconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int SLICE_MS = 50;  // the engine's wake slice
constexpr size_t READ_BUFFER = 2097152;
constexpr size_t UPLOAD_STEP = 1048576;
constexpr size_t RECORD = 16384;

struct Shared {
    sockaddr_in addr{};
    std::string request;
    bool upload = false;
    int record_work = 0;
    Clock::time_point start;
    std::atomic<bool> stop{false};
};

// Per 16-KiB record, what OpenSSL's record layer does besides the cipher: one small heap block for the record's
// packet writer, taken before and freed after a pass over the record's bytes (a stand-in for decrypting them).
void take_record_blocks(const Shared& sh, const char* data, size_t bytes) {
    if (!sh.record_work) return;
    static std::atomic<unsigned> sink{0};
    for (size_t at = 0; at < bytes; at += RECORD) {
        char local[48];
        char* block = sh.record_work == 1 ? static_cast<char*>(std::malloc(48)) : local;
        unsigned sum = 0;
        for (size_t i = at; i < std::min(bytes, at + RECORD); ++i)
            sum = sum * 31 + static_cast<unsigned char>(data[i]);
        block[0] = static_cast<char>(sum);
        sink.fetch_add(static_cast<unsigned char>(block[0]), std::memory_order_relaxed);
        if (block != local) std::free(block);
    }
}

// Padded so the counters of different threads do not share a cache line.
struct alignas(64) Worker {
    std::atomic<unsigned long long> bytes{0};
    std::atomic<long> connects{0};
    std::atomic<long> calls{0};      // polls, receives and sends
    std::atomic<long> first_ms{-1};  // when its first connection was up
};

bool wait_for(Sock s, short events, Shared& sh, Worker& w) {
    while (!sh.stop.load(std::memory_order_relaxed)) {
        PollFd p{};
        p.fd = s;
        p.events = events;
        int rc = poll_fds(&p, 1, SLICE_MS);
        w.calls.fetch_add(1, std::memory_order_relaxed);
        if (rc < 0) return false;
        if (rc > 0) return true;
    }
    return false;
}

Sock open_connected(Shared& sh, Worker& w) {
    Sock s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return INVALID_SOCKET;
    if (!set_nonblocking(s) ||
        (::connect(s, reinterpret_cast<const sockaddr*>(&sh.addr), sizeof sh.addr) != 0 && !connect_pending()) ||
        !wait_for(s, POLLWRNORM, sh, w)) {
        close_sock(s);
        return INVALID_SOCKET;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 || err != 0) {
        close_sock(s);
        return INVALID_SOCKET;
    }
    return s;
}

bool send_all(Sock s, const char* data, size_t len, Shared& sh, Worker& w, bool count) {
    while (len > 0 && !sh.stop.load(std::memory_order_relaxed)) {
        int n = ::send(s, data, static_cast<int>(std::min(len, UPLOAD_STEP)), 0);
        w.calls.fetch_add(1, std::memory_order_relaxed);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
            if (count) {
                take_record_blocks(sh, data - n, static_cast<size_t>(n));
                w.bytes.fetch_add(static_cast<unsigned long long>(n), std::memory_order_relaxed);
            }
        } else if (n < 0 && would_block()) {
            if (!wait_for(s, POLLWRNORM, sh, w)) return false;
        } else {
            return false;
        }
    }
    return len == 0;
}

void run(Shared& sh, Worker& w) {
    auto buf = std::make_unique_for_overwrite<char[]>(READ_BUFFER);
    if (sh.upload) std::memset(buf.get(), 'x', READ_BUFFER);
    while (!sh.stop.load(std::memory_order_relaxed)) {
        Sock s = open_connected(sh, w);
        if (s == INVALID_SOCKET) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        w.connects.fetch_add(1, std::memory_order_relaxed);
        long none = -1;
        w.first_ms.compare_exchange_strong(
            none, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sh.start).count());
        if (send_all(s, sh.request.data(), sh.request.size(), sh, w, false)) {
            if (sh.upload) {
                while (send_all(s, buf.get(), UPLOAD_STEP, sh, w, true)) {
                }
            } else {
                while (wait_for(s, POLLRDNORM, sh, w)) {
                    int n = ::recv(s, buf.get(), static_cast<int>(READ_BUFFER), 0);
                    w.calls.fetch_add(1, std::memory_order_relaxed);
                    if (n > 0) {
                        take_record_blocks(sh, buf.get(), static_cast<size_t>(n));
                        w.bytes.fetch_add(static_cast<unsigned long long>(n), std::memory_order_relaxed);
                    } else if (n == 0 || !would_block())
                        break;
                }
            }
        }
        close_sock(s);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: wine_threads HOST PORT PATH [down|up] [THREADS] [SECONDS] [RECORD_WORK]\n");
        return 2;
    }
#ifdef _WIN32
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
#endif
    Shared sh;
    sh.addr.sin_family = AF_INET;
    sh.addr.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &sh.addr.sin_addr) != 1) return 2;
    sh.upload = argc > 4 && std::strcmp(argv[4], "up") == 0;
    const int threads = argc > 5 ? std::atoi(argv[5]) : 32;
    const double seconds = argc > 6 ? std::atof(argv[6]) : 4.0;
    sh.record_work = argc > 7 ? std::atoi(argv[7]) : 0;
    sh.request = std::string(sh.upload ? "POST " : "GET ") + argv[3] + " HTTP/1.1\r\nHost: " + argv[1] + "\r\n" +
                 (sh.upload ? "Content-Length: 100000000000\r\n" : "") + "\r\n";

    std::vector<Worker> workers(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    const double cpu0 = cpu_seconds();
    sh.start = Clock::now();
    for (auto& w : workers)
        pool.emplace_back([&sh, &w] { run(sh, w); });
    // The engine's phase loop: wakes every 80 ms and reads the counters.
    const auto end = sh.start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    unsigned long long bytes = 0;
    long connected = 0, connects = 0, calls = 0, last_first = 0;
    for (auto& w : workers) {
        bytes += w.bytes.load();
        connects += w.connects.load();
        calls += w.calls.load();
        if (long f = w.first_ms.load(); f >= 0) {
            ++connected;
            last_first = std::max(last_first, f);
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - sh.start).count();
    const double cpu = cpu_seconds() - cpu0;
    sh.stop = true;
    for (auto& t : pool)
        t.join();
    std::printf(
        "%s work=%d threads=%d connected=%ld connects=%ld last_first_ms=%ld mbit_s=%.0f calls=%ld "
        "calls_per_s=%.0f cpu_s=%.2f wall_s=%.2f\n",
        sh.upload ? "up" : "down", sh.record_work, threads, connected, connects, last_first, bytes * 8 / wall / 1e6,
        calls, calls / wall, cpu, wall);
    return 0;
}
