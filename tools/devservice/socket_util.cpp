#include "socket_util.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace nimbrel::devservice {

void abort_connection(int fd) {
    if (fd < 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int queued = 0;
    while (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    // Connecting a TCP socket to AF_UNSPEC disconnects it with a reset while the descriptor stays valid, so the
    // library that owns the descriptor can still close it without a double close.
    sockaddr sa{};
    sa.sa_family = AF_UNSPEC;
    ::connect(fd, &sa, sizeof sa);
}

}  // namespace nimbrel::devservice
