/*
 * Answers address requests from one entry per host, with at most one look-up in flight on each.
 * addresses() joins or starts that look-up, waits on the entry's condition variable until
 * look_up() stores the outcome, then works on its own copy of the list: the last connected address
 * goes first and the caller's port is set. A look-up that gave addresses stays for the cache's
 * life, while a failure lives only in its Attempt. One lock guards the two maps and each entry has
 * its own; the two kinds are never held together.
 */
#include "engine/resolver_cache.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace nimbrel::engine {

namespace net = platform::net;

ResolveFn system_resolver() {
    return [](const std::string& host, std::string* error, net::Failure* kind) {
        return net::resolve(host, 0, error, kind);
    };
}

// Splits the list by the family of its first address and takes from the two halves in turn: IPv6
// a, IPv6 b, IPv4 c becomes a, c, b. When one half runs out, the rest of the other follows in its
// own order.
std::vector<net::Address> interleave_families(const std::vector<net::Address>& addresses) {
    if (addresses.empty()) return {};
    const net::Family first = net::family_of(addresses.front());
    std::vector<net::Address> same, other;
    for (const auto& a : addresses)
        (net::family_of(a) == first ? same : other).push_back(a);
    std::vector<net::Address> out;
    out.reserve(addresses.size());
    for (size_t i = 0; i < std::max(same.size(), other.size()); ++i) {
        if (i < same.size()) out.push_back(same[i]);
        if (i < other.size()) out.push_back(other[i]);
    }
    return out;
}

std::string family_name(const net::Address& address) {
    switch (net::family_of(address)) {
        case net::Family::IPV4:
            return "ipv4";
        case net::Family::IPV6:
            return "ipv6";
        case net::Family::OTHER:
            break;
    }
    return {};
}

std::string missing_family_text(core::IpFamily family) {
    return "У сервера " + skipped_family_text(family);
}

std::string skipped_family_text(core::IpFamily family) {
    return "нет адреса " + std::string(core::ip_family_label(family));
}

ResolverCache::ResolverCache(core::IpFamily family, ResolveFn resolve)
    : family_(family), resolve_(std::make_shared<const ResolveFn>(resolve ? std::move(resolve) : system_resolver())) {}

// operator[] leaves a null pointer for a new host, which is filled under the same lock, so two
// first callers get the same entry.
std::shared_ptr<ResolverCache::Entry> ResolverCache::entry(const std::string& host) {
    std::lock_guard lock(mu_);
    auto& e = entries_[host];
    if (!e) e = std::make_shared<Entry>();
    return e;
}

namespace {

// `kind` starts as OTHER in look_up(), so a resolver that throws or fails without setting it is
// reported as name_not_found.
FailureCode code_of(net::Failure kind) {
    return kind == net::Failure::NAME_NOT_FOUND || kind == net::Failure::OTHER ? FailureCode::name_not_found
                                                                               : FailureCode::other;
}

bool allowed(core::IpFamily family, const net::Address& a) {
    switch (family) {
        case core::IpFamily::IPV4:
            return net::family_of(a) == net::Family::IPV4;
        case core::IpFamily::IPV6:
            return net::family_of(a) == net::Family::IPV6;
        case core::IpFamily::AUTO:
            break;
    }
    return true;
}

TransferFailure stop_failure() {
    return {FailureCode::interrupted, "name look-up stopped"};
}

}  // namespace

void ResolverCache::look_up(const std::shared_ptr<Entry>& e, const std::shared_ptr<Attempt>& attempt,
                            const ResolveFn& resolve, const std::string& host, core::IpFamily family) {
    std::string error;
    net::Failure kind = net::Failure::OTHER;
    std::vector<net::Address> list;
    // An exception counts as an empty list. Escaping from a detached thread it would end the
    // process.
    try {
        list = resolve(host, &error, &kind);
    } catch (...) {
        error = "name resolution failed";
    }
    std::vector<net::Address> kept;
    std::copy_if(list.begin(), list.end(), std::back_inserter(kept),
                 [&](const net::Address& a) { return allowed(family, a); });
    std::lock_guard lock(e->mu);
    // Tests the unfiltered list: a host with only IPv4 addresses under a forced IPv6 is a success
    // with nothing kept, stored with family_missing so that later callers get that answer without
    // another look-up.
    if (list.empty()) {
        attempt->failure = {code_of(kind), error.empty() ? "name resolution failed" : error};
    } else {
        e->addresses = interleave_families(kept);
        e->family_missing = kept.empty();
        e->resolved = true;
    }
    attempt->done = true;
    // Clearing this lets a caller after a failure start a new attempt, while present waiters still
    // read this one through their own pointer.
    e->in_flight.reset();
    e->cv.notify_all();
}

ResolverCache::Lookup ResolverCache::addresses(const std::string& host, uint16_t port, const StopFn& stopped) {
    Lookup out;
    // Asked outside the entry's lock, here and in the wait: the condition may take locks of its own.
    const bool stopped_early = stopped && stopped();
    std::shared_ptr<Entry> e = entry(host);
    {
        std::unique_lock lock(e->mu);
        // A resolved host is answered at once, even for a stopped caller, as there is nothing left
        // to wait for.
        if (!e->resolved) {
            if (stopped_early) {
                out.failure = stop_failure();
                return out;
            }
            ++e->waiting;
            std::shared_ptr<Attempt> attempt = e->in_flight;
            if (!attempt) {
                attempt = e->in_flight = std::make_shared<Attempt>();
                bool started = false;
                if (stopped) {
                    // The thread holds what it uses by shared pointer: it may outlive this cache and its callers.
                    try {
                        std::thread([e, attempt, resolve = resolve_, host, family = family_] {
                            look_up(e, attempt, *resolve, host, family);
                        }).detach();
                        started = true;
                    } catch (const std::system_error&) {
                    }
                }
                if (!started) {
                    // Nothing could end this caller's wait early: it runs the look-up itself, others still wait.
                    lock.unlock();
                    look_up(e, attempt, *resolve_, host, family_);
                    lock.lock();
                }
            }
            const auto done = [&] { return attempt->done; };
            if (!stopped) {
                e->cv.wait(lock, done);
            } else {
                // wait_for returns the predicate's value, so the loop ends once the attempt is
                // done and otherwise asks stopped() after each 50 ms slice.
                while (!e->cv.wait_for(lock, STOP_POLL, done)) {
                    lock.unlock();
                    const bool stop = stopped();
                    lock.lock();
                    if (stop) break;
                }
            }
            --e->waiting;
            // Decided by `done`, not by the stop: the look-up may finish while the lock is
            // released for stopped(), and its outcome then still counts.
            if (!attempt->done) {
                out.failure = stop_failure();
                return out;
            }
            // The entry is read before the attempt: a later attempt may have succeeded by the time
            // this waiter wakes, and its addresses then replace the older failure.
            if (!e->resolved) {
                out.failure = attempt->failure;
                return out;
            }
        }
        out.addresses = e->addresses;
        out.family_missing = e->family_missing;
    }
    if (out.family_missing) {
        out.failure = {FailureCode::name_not_found, missing_family_text(family_)};
        return out;
    }
    // Must come before the ports are set: connected() stores its address with port 0, and the
    // match compares raw bytes.
    if (auto won = connected_address(host)) {
        auto it = std::find_if(out.addresses.begin(), out.addresses.end(),
                               [&](const net::Address& a) { return a.bytes == won->bytes; });
        // Brings the match to the front and shifts those before it back by one: a, b, c with c
        // connected becomes c, a, b.
        if (it != out.addresses.end()) std::rotate(out.addresses.begin(), it, it + 1);
    }
    for (auto& a : out.addresses)
        net::set_port(a, port);
    return out;
}

void ResolverCache::connected(const std::string& host, const net::Address& address) {
    net::Address a = address;
    net::set_port(a, 0);
    std::lock_guard lock(mu_);
    connected_[host] = std::move(a);
}

size_t ResolverCache::waiting(const std::string& host) const {
    std::shared_ptr<Entry> e;
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(host);
        if (it == entries_.end()) return 0;
        e = it->second;
    }
    std::lock_guard lock(e->mu);
    return e->waiting;
}

std::optional<net::Address> ResolverCache::connected_address(const std::string& host) const {
    std::lock_guard lock(mu_);
    auto it = connected_.find(host);
    if (it == connected_.end()) return std::nullopt;
    return it->second;
}

}  // namespace nimbrel::engine
