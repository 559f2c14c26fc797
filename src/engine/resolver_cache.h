// The addresses of the hosts a run talks to, looked up once per host for the whole run: the selection probes, the
// latency samples, up to 96 transfer workers and the probes under load share one look-up, and no timed connect
// includes one. It also keeps the family the user chose and the address each host was last reached at.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ip_family.h"
#include "engine/transfer_failure.h"
#include "platform/net.h"

namespace nimbrel::engine {

// Addresses in the resolver's order, for any port; empty with `error` (and `kind`) set on failure. The system's
// resolver unless tests give another.
using ResolveFn = std::function<std::vector<platform::net::Address>(const std::string& host, std::string* error,
                                                                    platform::net::Failure* kind)>;
ResolveFn system_resolver();

// RFC 8305's order: the resolver's first address, then the families taking turns, each in the resolver's order.
std::vector<platform::net::Address> interleave_families(const std::vector<platform::net::Address>& addresses);

// "ipv4", "ipv6" or "" for an address of neither family.
std::string family_name(const platform::net::Address& address);

// "У сервера нет адреса IPv6": what a server chosen by the user that lacks the forced family fails with.
std::string missing_family_text(core::IpFamily family);
// "нет адреса IPv6": the reason beside a server that a list or the selection leaves out for the same cause.
std::string skipped_family_text(core::IpFamily family);

class ResolverCache {
  public:
    explicit ResolverCache(core::IpFamily family = core::IpFamily::AUTO, ResolveFn resolve = nullptr);

    struct Lookup {
        std::vector<platform::net::Address> addresses;  // in connect order, with the port set
        TransferFailure failure;                        // when `addresses` is empty
        bool family_missing = false;                    // the host has addresses, none of the forced family
    };
    // Says whether the caller has been told to stop; called on the caller's own thread while it waits.
    using StopFn = std::function<bool()>;
    // Callers asking for one host at the same time wait for the one look-up and share its outcome, a failure
    // included. A failure is not kept: a caller after it starts a new look-up. With `stopped`, the look-up runs
    // on a thread of its own and the wait ends within STOP_POLL of `stopped` turning true (an `interrupted`
    // failure); the look-up itself cannot be broken off and finishes on its own, keeping a success for later
    // callers. A caller already stopped starts no look-up.
    Lookup addresses(const std::string& host, uint16_t port, const StopFn& stopped = nullptr);

    // Callers waiting for the host's look-up now; for tests and diagnostics.
    size_t waiting(const std::string& host) const;

    // How often a waiter looks at its stop condition: the engine's stop flags are plain flags with nothing to
    // wake a waiter.
    static constexpr std::chrono::milliseconds STOP_POLL{50};

    // The address a connection to `host` was made to; it goes first from then on, so later connections do not
    // wait out the delay again behind a family that does not answer.
    void connected(const std::string& host, const platform::net::Address& address);
    std::optional<platform::net::Address> connected_address(const std::string& host) const;

    core::IpFamily family() const { return family_; }

  private:
    // One look-up; its waiters keep it to read the outcome after it has left the entry.
    struct Attempt {
        bool done = false;
        TransferFailure failure;  // when it found no address
    };
    // Shared with a look-up still running when the cache goes away, which then finishes on it alone.
    struct Entry {
        std::mutex mu;
        std::condition_variable cv;
        bool resolved = false;
        std::vector<platform::net::Address> addresses;  // of the allowed families, interleaved
        bool family_missing = false;
        std::shared_ptr<Attempt> in_flight;
        size_t waiting = 0;
    };
    std::shared_ptr<Entry> entry(const std::string& host);
    static void look_up(const std::shared_ptr<Entry>& e, const std::shared_ptr<Attempt>& attempt,
                        const ResolveFn& resolve, const std::string& host, core::IpFamily family);

    const core::IpFamily family_;
    std::shared_ptr<const ResolveFn> resolve_;
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Entry>> entries_;
    std::map<std::string, platform::net::Address> connected_;
};

}  // namespace nimbrel::engine
