/*
 * Holds the library's single state object and the operations that look up, create and tear down
 * what is in it. Connections point at sessions and sessions at devices through plain pointers,
 * while the library owns sessions and devices, so teardown has to clear those links in step. The
 * functions take no lock themselves and rely on the caller holding the library's mutex.
 */
#include "state.hpp"

#include <algorithm>

namespace zadsim {

Library& library() {
    // Built on first use and never destroyed, so calls made while the
    // process exits still find it.
    static Library* instance = [] {
        auto* lib = new Library;
        // No lock is needed here, because the object is not yet visible to another thread and C++
        // runs a local static's initialiser only once.
        reset_state(*lib);
        return lib;
    }();
    return *instance;
}

void add_default_devices(Library& lib) {
    lib.devices.push_back(make_device("TV-0001", Model::Torva, 16, 0));
    lib.devices.push_back(make_device("MX-0001", Model::Merix, 64, 0));
    lib.devices.push_back(make_device("CS-0001", Model::Cassel, 32, 0));
}

// Connections go before sessions and sessions before devices, so no stored pointer outlives its
// target. next_handle is deliberately untouched: a handle from before the reset is not issued
// again.
void reset_state(Library& lib) {
    lib.initialised = false;
    lib.connections.clear();
    lib.sessions.clear();
    lib.devices.clear();
    lib.services.clear();
    lib.services.push_back({default_ip, default_port});
    add_default_devices(lib);
    lib.allocations.retire_all();
    lib.allocations.set_guarded(false);
    lib.failures.clear();
    lib.script.clear();
    lib.pacing = Pacing::RealTime;
    lib.buffer_capacity = 0;
    lib.log.clear();
    lib.log_total = 0;
    lib.counters = {};
}

std::optional<std::size_t> find_service(const Library& lib, std::string_view ip,
                                        std::uint16_t port) {
    // Only name the loopback host resolves here.
    if (ip == "localhost") {
        ip = default_ip;
    }
    for (std::size_t i = 0; i < lib.services.size(); ++i) {
        if (lib.services[i].ip == ip && lib.services[i].port == port) {
            return i;
        }
    }
    return std::nullopt;
}

Device* find_device(const Library& lib, std::string_view name) {
    for (const auto& device : lib.devices) {
        if (device->name == name) {
            return device.get();
        }
    }
    return nullptr;
}

Connection* find_connection(Library& lib, ZAD_HANDLE handle) {
    auto found = lib.connections.find(handle);
    return found == lib.connections.end() ? nullptr : &found->second;
}

ZAD_HANDLE issue_handle(Library& lib) {
    const ZAD_HANDLE handle = lib.next_handle;
    lib.next_handle += 0x10001;
    return handle;
}

// The handles are collected before their connections vanish, in ascending order as the map keeps
// them.
std::vector<ZAD_HANDLE> end_session(Library& lib, Session* session) {
    std::vector<ZAD_HANDLE> handles;
    for (auto it = lib.connections.begin(); it != lib.connections.end();) {
        if (it->second.session == session) {
            handles.push_back(it->first);
            it = lib.connections.erase(it);
        } else {
            ++it;
        }
    }
    for (Device* device : session->devices) {
        device->session = nullptr;
        device->impedance_running = false;
    }
    // This frees the session, so its device list had to be walked first; the caller's pointer is
    // invalid from here on.
    std::erase_if(lib.sessions,
                  [&](const std::unique_ptr<Session>& s) { return s.get() == session; });
    return handles;
}

// Returning 0 when `now` is not past the start also keeps a negative duration out of the unsigned
// result. At 500 scans per second, 5 ms is 2.5 periods and gives 2 scans.
std::uint64_t produced_scans(const Session& session, Clock::time_point now) {
    if (!session.acquiring || now <= session.started) {
        return 0;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - session.started).count();
    // Whole scans only: scan k is ready once k + 1 sampling periods have passed.
    return static_cast<std::uint64_t>(static_cast<long double>(elapsed) * session.rate / 1e9L);
}

std::size_t buffer_capacity(const Library& lib, const Session& session) {
    if (lib.buffer_capacity != 0) {
        return lib.buffer_capacity;
    }
    // A session that has not fixed its rate borrows the first device's, so it must hold at least
    // one device. A rate of 500 gives 5000 scans.
    const std::uint32_t rate =
        session.rate ? session.rate : session.devices.front()->sampling_rate();
    return std::max<std::size_t>(std::size_t{10} * rate, 1);
}

} // namespace zadsim
