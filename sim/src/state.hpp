// The library's whole state, guarded by one lock.
#pragma once

#include "allocations.hpp"
#include "device.hpp"
#include "functions.hpp"
#include "zadsim.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zadsim {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint16_t default_port = 50223;
inline constexpr const char* default_ip = "127.0.0.1";
inline constexpr std::size_t log_limit = 131072;

// How scans accrue while acquiring. RealTimeBusy: as RealTime, but a poll
// that finds no scan answers at once.
enum class Pacing { Fast, RealTime, Stalled, RealTimeBusy };

struct Service {
    std::string ip;
    std::uint16_t port;
};

enum class Event : std::size_t {
    ConfigurationChanged,
    AcquisitionStarted,
    AcquisitionStopped,
    AcquisitionError,
    DataReady,
    CreatorDied,
    NewCreator,
    ServerDied,
    ForcedShutdown,
    Count,
};

struct Callback {
    void* function = nullptr;
    void* user_data = nullptr;
    std::size_t scans = 0; // the data-ready threshold
};

struct Session {
    std::vector<Device*> devices;
    bool exclusive = false;
    ZAD_HANDLE creator = 0; // 0 once the creator became a participant
    bool acquiring = false;
    Clock::time_point started{};
    std::uint32_t rate = 0; // fixed while acquiring
};

struct Connection {
    ZAD_HANDLE handle = 0;
    Session* session = nullptr;
    bool streaming = false;
    std::uint64_t cursor = 0; // index of the next scan this connection reads
    std::array<Callback, static_cast<std::size_t>(Event::Count)> callbacks{};
};

struct FailureRule {
    Fn function;
    std::string device; // empty: any
    std::uint64_t nth;
    std::uint64_t times; // 0: no end
    std::uint64_t seen = 0;
    std::uint64_t fired = 0;
    std::uint32_t code;
    std::string message; // raw bytes, up to 1024
};

struct Library {
    std::mutex mutex;
    bool initialised = false;
    std::vector<Service> services;
    std::vector<std::unique_ptr<Device>> devices;
    std::vector<std::unique_ptr<Session>> sessions;
    std::map<ZAD_HANDLE, Connection> connections;
    // Handles start above 2^32 so that a caller truncating them to 32 bits fails;
    // they are never reused within a process.
    ZAD_HANDLE next_handle = (ZAD_HANDLE{1} << 32) + 0x2a1;
    Allocations allocations;
    std::vector<FailureRule> failures;
    std::deque<std::size_t> script;
    Pacing pacing = Pacing::RealTime;
    std::size_t buffer_capacity = 0; // 0: ten seconds at the session's rate
    std::vector<ZADSIM_CALL> log;
    std::uint64_t log_total = 0;
    ZADSIM_COUNTERS counters{};
};

Library& library();

// Everything back to the state of a fresh process; the caller holds the lock.
void reset_state(Library& lib);
void add_default_devices(Library& lib);

std::optional<std::size_t> find_service(const Library& lib, std::string_view ip,
                                        std::uint16_t port);
Device* find_device(const Library& lib, std::string_view name);
Connection* find_connection(Library& lib, ZAD_HANDLE handle);
ZAD_HANDLE issue_handle(Library& lib);

// Removes the session and all its connections; returns their handles.
std::vector<ZAD_HANDLE> end_session(Library& lib, Session* session);

// Scans the devices have acquired since the start, in real time.
std::uint64_t produced_scans(const Session& session, Clock::time_point now);
std::size_t buffer_capacity(const Library& lib, const Session& session);

} // namespace zadsim
