/*
 * Carries each API call from entry to log record. Constructing a Call waits while its function is
 * blocked, then takes the library lock and holds it until destruction. In between, enter,
 * connection or device admits the call and finds its target, and ok or fail sets the result. The
 * destructor logs that result, releases the lock and then runs deferred work and any pause.
 * Blocking has its own mutex and shared state, so tests can release a function while calls wait on
 * it.
 */
#include "call.hpp"

#include <condition_variable>
#include <cstring>
#include <map>
#include <set>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace zadsim {

namespace {

// Blocking is kept apart from the library lock, so a blocked call holds nothing.
struct Blocks {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string, std::less<>> blocked;
    std::map<std::string, int, std::less<>> waiting;
    // Calls still to pass before a function is blocked (block_function_at).
    std::map<std::string, std::uint64_t, std::less<>> countdown;
};

// Never deleted, so a thread still waiting at process exit does not find its mutex destroyed.
Blocks& blocks() {
    static Blocks* instance = new Blocks;
    return *instance;
}

void wait_while_blocked(std::string_view name) {
    Blocks& b = blocks();
    std::unique_lock lock(b.mutex);
    // With a countdown of 3, two calls pass; the third brings it to 0, blocks the function and
    // then waits itself.
    if (auto pending = b.countdown.find(name); pending != b.countdown.end()) {
        if (--pending->second == 0) {
            b.countdown.erase(pending);
            b.blocked.emplace(name);
        }
    }
    if (!b.blocked.contains(name)) {
        return;
    }
    // The map iterator stays valid across the wait, even when other threads add entries.
    auto waiter = b.waiting.try_emplace(std::string(name), 0).first;
    ++waiter->second;
    b.changed.wait(lock, [&] { return !b.blocked.contains(name); });
    --waiter->second;
}

// A rule without a device fits any call of its function; otherwise one of the names must be equal.
bool matches(const FailureRule& rule, Fn function, const std::vector<std::string>& names) {
    if (rule.function != function) {
        return false;
    }
    if (rule.device.empty()) {
        return true;
    }
    for (const std::string& name : names) {
        if (name == rule.device) {
            return true;
        }
    }
    return false;
}

} // namespace

std::uint64_t current_thread_id() {
    thread_local const std::uint64_t id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    return id;
}

Call::Call(Fn function, std::initializer_list<std::uint64_t> args)
    : lib(library()), function_(function) {
    for (std::uint64_t arg : args) {
        if (nargs_ < 8) {
            args_[nargs_++] = arg;
        }
    }
    // Must precede the library lock, or a blocked call would stall the other functions too.
    wait_while_blocked(name_of(function));
    lock_ = std::unique_lock(lib.mutex);
}

Call::~Call() {
    ++lib.log_total;
    // Beyond log_limit entries are dropped, but log_total goes on counting.
    if (lib.log.size() < log_limit) {
        ZADSIM_CALL entry{};
        store_text(entry.function, sizeof entry.function - 1, name_of(function_));
        store_text(entry.device, sizeof entry.device - 1, device_);
        entry.threadId = current_thread_id();
        entry.result = result_.ErrorCode;
        entry.nargs = nargs_;
        std::memcpy(entry.args, args_, sizeof args_);
        lib.log.push_back(entry);
    }
    // Deferred work runs unlocked because it may call the API again, whose constructor takes this
    // same mutex.
    lock_.unlock();
    for (auto& work : deferred_) {
        work();
    }
    if (pause_.count() > 0) {
        std::this_thread::sleep_for(pause_);
    }
}

bool Call::enter(std::string_view device, const std::vector<std::string>& names) {
    device_ = std::string(device.substr(0, DEVICE_NAME_LENGTH_MAX));
    if (!lib.initialised) {
        ++lib.counters.callsOutsideInitialized;
        fail(ZAD_ERROR_INVALID_REQUEST_STATUS,
             "the library is not initialised (ZAD_Initialize was not called, or "
             "ZAD_Uninitialize was)");
        return false;
    }
    const FailureRule* firing = nullptr;
    // The loop goes on after a rule fires so that later matching rules still count this call. With
    // nth = 2 and times = 1, a rule fires on the second match alone; times = 0 sets no limit.
    for (FailureRule& rule : lib.failures) {
        if (!matches(rule, function_, names)) {
            continue;
        }
        ++rule.seen;
        if (!firing && rule.seen >= rule.nth && (rule.times == 0 || rule.fired < rule.times)) {
            ++rule.fired;
            firing = &rule;
        }
    }
    if (firing) {
        result_ = ZAD_RESULT{};
        result_.ErrorCode = firing->code;
        std::memcpy(result_.ErrorMessage, firing->message.data(), firing->message.size());
        return false;
    }
    return true;
}

// The lookup precedes enter() to supply device names for the rules. An unknown handle supplies
// none, so just the rules without a device can fire.
Connection* Call::connection(ZAD_HANDLE handle) {
    Connection* found = find_connection(lib, handle);
    std::vector<std::string> names;
    if (found) {
        for (const Device* d : found->session->devices) {
            names.push_back(d->name);
        }
    }
    if (!enter(names.empty() ? std::string_view{} : std::string_view(names.front()), names)) {
        return nullptr;
    }
    if (!found) {
        fail(ZAD_ERROR_INVALID_HANDLE, cat("handle ", handle, " names no open connection"));
    }
    return found;
}

// Failures rank in order: enter(), handle, null name, membership of the session, model. An empty
// Target means the result is already set.
Target Call::device(ZAD_HANDLE handle, const char (*name)[DEVICE_NAME_LENGTH_MAX], Model model) {
    const std::string wanted = name ? bounded(*name, DEVICE_NAME_LENGTH_MAX) : std::string{};
    Connection* found = find_connection(lib, handle);
    if (!enter(wanted, {wanted})) {
        return {};
    }
    if (!found) {
        fail(ZAD_ERROR_INVALID_HANDLE, cat("handle ", handle, " names no open connection"));
        return {};
    }
    if (!name) {
        fail(ZAD_ERROR_INVALID_PARAMETER, "deviceName is a null pointer");
        return {};
    }
    for (Device* d : found->session->devices) {
        if (d->name == wanted) {
            if (d->model != model) {
                fail(ZAD_ERROR_INVALID_DEVICE,
                     cat("device ", printable(wanted), " is a ", model_name(d->model), ", not a ",
                         model_name(model)));
                return {};
            }
            return Target{found, d};
        }
    }
    fail(ZAD_ERROR_INVALID_DEVICE,
         cat("device ", printable(wanted), " does not belong to this connection's session"));
    return {};
}

ZAD_RESULT Call::fail(std::uint32_t code, std::string_view message) {
    result_ = ZAD_RESULT{};
    result_.ErrorCode = code;
    const std::string text = cat(name_of(function_), ": ", message);
    // Cuts at a character boundary and leaves one byte, already zeroed, as terminator.
    const std::string_view cut = utf8_prefix(text, ERROR_MESSAGE_LENGTH_MAX - 1);
    std::memcpy(result_.ErrorMessage, cut.data(), cut.size());
    return result_;
}

ZAD_RESULT Call::ok() {
    result_ = ZAD_RESULT{};
    result_.ErrorCode = ZAD_ERROR_SUCCESS;
    return result_;
}

void block_function(std::string_view name) {
    Blocks& b = blocks();
    std::lock_guard lock(b.mutex);
    b.blocked.emplace(name);
}

void block_function_at(std::string_view name, std::uint64_t nth) {
    Blocks& b = blocks();
    std::lock_guard lock(b.mutex);
    // A new count replaces an unfinished one.
    b.countdown.insert_or_assign(std::string(name), nth);
}

void release_function(std::string_view name) {
    Blocks& b = blocks();
    {
        std::lock_guard lock(b.mutex);
        if (auto found = b.blocked.find(name); found != b.blocked.end()) {
            b.blocked.erase(found);
        }
    }
    // One condition variable serves all functions, so everyone wakes and rechecks their own name.
    b.changed.notify_all();
}

void release_all_functions() {
    Blocks& b = blocks();
    {
        std::lock_guard lock(b.mutex);
        b.blocked.clear();
        b.countdown.clear();
    }
    b.changed.notify_all();
}

int blocked_calls(std::string_view name) {
    Blocks& b = blocks();
    std::lock_guard lock(b.mutex);
    auto found = b.waiting.find(name);
    // A function that never had to wait has no entry and counts as 0.
    return found == b.waiting.end() ? 0 : found->second;
}

} // namespace zadsim
