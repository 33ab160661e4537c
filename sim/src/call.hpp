// One client-API call: waits while the function is blocked, holds the
// library lock, checks the initialised state and injected failures, builds
// the result and logs the call.
#pragma once

#include "state.hpp"
#include "text.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zadsim {

// 0 for a null pointer, 1 otherwise, as the log records pointers.
inline std::uint64_t present(const void* pointer) {
    return pointer != nullptr;
}

// The value a pointer to a scalar holds on entry, 0 when null.
template <class T> std::uint64_t on_entry(const T* pointer) {
    return pointer ? static_cast<std::uint64_t>(*pointer) : 0;
}

// The device a per-model call addresses, within the connection's session.
struct Target {
    Connection* connection = nullptr;
    Device* device = nullptr;
    explicit operator bool() const { return device != nullptr; }
};

class Call {
  public:
    Call(Fn function, std::initializer_list<std::uint64_t> args);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    Library& lib;

    // Initialised state, then injected failures. `device` is logged;
    // `names` are the devices a failure limited to one device may match.
    bool enter(std::string_view device = {}, const std::vector<std::string>& names = {});

    // enter(), then the handle must name a connection.
    Connection* connection(ZAD_HANDLE handle);

    // connection(), then the name must be a device of the session, of `model`.
    Target device(ZAD_HANDLE handle, const char (*name)[DEVICE_NAME_LENGTH_MAX], Model model);

    ZAD_RESULT fail(std::uint32_t code, std::string_view message);
    ZAD_RESULT ok();
    ZAD_RESULT result() const { return result_; }

    // Work done after the lock is released: callbacks into the caller.
    void defer(std::function<void()> work) { deferred_.push_back(std::move(work)); }
    // A pause before returning, outside the lock.
    void pause_after(std::chrono::nanoseconds pause) { pause_ = pause; }

  private:
    Fn function_;
    std::uint64_t args_[8] = {};
    std::uint32_t nargs_ = 0;
    std::string device_;
    ZAD_RESULT result_{};
    std::unique_lock<std::mutex> lock_;
    std::vector<std::function<void()>> deferred_;
    std::chrono::nanoseconds pause_{0};
};

// The first call checks and resolves the connection; `body` does the rest.
template <class Body>
ZAD_RESULT connection_call(Fn fn, std::initializer_list<std::uint64_t> args, ZAD_HANDLE h,
                           Body body) {
    Call call(fn, args);
    Connection* connection = call.connection(h);
    if (!connection) {
        return call.result();
    }
    return body(call, *connection);
}

// connection_call() for what only the session's creator may do; others get `refusal`.
template <class Body>
ZAD_RESULT creator_call(Fn fn, std::initializer_list<std::uint64_t> args, ZAD_HANDLE h,
                        std::string_view refusal, Body body) {
    return connection_call(fn, args, h, [&](Call& call, Connection& connection) {
        Session& session = *connection.session;
        if (session.creator != connection.handle) {
            return call.fail(ZAD_ERROR_ACCESS_DENIED, refusal);
        }
        return body(call, connection, session);
    });
}

// Takes back a list the library handed out. `param` names the caller's
// pointer, `elements` what the count counts, `list` the kind in messages.
template <class T>
ZAD_RESULT free_list(Fn fn, ListKind kind, T** pointer, std::size_t count, std::string_view param,
                     std::string_view elements, std::string_view list) {
    Call call(fn, {present(pointer), count});
    if (!call.enter()) {
        return call.result();
    }
    if (!pointer) {
        return call.fail(ZAD_ERROR_INVALID_PARAMETER, cat(param, " must not be null"));
    }
    switch (call.lib.allocations.release(kind, *pointer, count)) {
    case Allocations::Release::Freed:
    case Allocations::Release::Null:
        return call.ok();
    case Allocations::Release::WrongCount:
        ++call.lib.counters.refusedFrees;
        return call.fail(ZAD_ERROR_INVALID_PARAMETER, cat("the list does not hold ", count, " ",
                                                          elements, "; it was not freed"));
    case Allocations::Release::WrongKind:
    case Allocations::Release::Unknown:
        break;
    }
    ++call.lib.counters.refusedFrees;
    return call.fail(ZAD_ERROR_INVALID_PARAMETER,
                     cat("the pointer is no ", list, " of this library, or it was freed already"));
}

// The control side of call blocking.
void block_function(std::string_view name);
// Blocks the function from its nth call from now on (1-based).
void block_function_at(std::string_view name, std::uint64_t nth);
void release_function(std::string_view name);
void release_all_functions();
int blocked_calls(std::string_view name);

std::uint64_t current_thread_id();

} // namespace zadsim
