#include "runtime/session_lock.hpp"
#include "runtime/routed_class.hpp"
#include "runtime/thread_exit.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <pythread.h>

namespace qz::rt {

struct SessionLock {
    PyThread_type_lock lock;
    // The thread that holds the lock, or 0; only that thread stores its own
    // id here, so a thread that finds its id holds the lock. Written without
    // the GIL when a thread is unwound at exit.
    std::atomic<unsigned long> owner;
    // How often the owner has taken it; the owner's alone.
    unsigned int depth;
    // Threads that wait for it in SessionLocked: the poll loop, which takes
    // it again right after it let go, lets them have it first.
    std::atomic<unsigned int> waiters;
    // The holder took it without the GIL (the poll loop): it lets go without
    // asking for the GIL, also while the interpreter ends it.
    std::atomic<bool> held_without_gil;
};

namespace {

// Gives a lock back when a thread is unwound on its way back to the GIL.
struct UnlockOnUnwind {
    PyThread_type_lock lock;
    ~UnlockOnUnwind() {
        if (lock) {
            PyThread_release_lock(lock);
        }
    }
};

// Counts a thread as waiting for a lock while it lives.
struct Waiting {
    std::atomic<unsigned int>& waiters;
    explicit Waiting(std::atomic<unsigned int>& count) : waiters(count) { ++waiters; }
    ~Waiting() { --waiters; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
};

// How long the finalising thread waits for a holder that may be between
// taking the lock and saying how it took it.
constexpr auto settling_time = std::chrono::milliseconds(100);

// From CPython 3.14 on, a thread that asks for the GIL once the interpreter
// finalises is parked where it asks, by the interpreter, so a holder that
// went into a call through the layer (which takes the GIL back itself)
// never lets go: the finalising thread then refuses the session rather than
// wait for ever. It hands nothing back: the call may still use the
// session's connection, and the process ends anyway.
void wait_at_exit(SessionLock* session) {
    auto settled_since = std::chrono::steady_clock::now();
    PyThreadState* saved = PyEval_SaveThread();
    Waiting waiting(session->waiters);
    while (true) {
        if (PyThread_acquire_lock_timed(session->lock, 1000, /*intr_flag=*/0) == PY_LOCK_ACQUIRED) {
            PyEval_RestoreThread(saved);
            return;
        }
        auto now = std::chrono::steady_clock::now();
        if (session->held_without_gil.load(std::memory_order_acquire)) {
            settled_since = now;
        } else if (now - settled_since > settling_time) {
            PyEval_RestoreThread(saved);
            PyErr_SetString(PyExc_RuntimeError,
                            "the session is held by a thread that the interpreter's exit stopped");
            throw py::error_already_set();
        }
    }
}

bool parked_by_the_interpreter_at_exit() {
    return Py_Version >= 0x030E0000 && interpreter_finalizing() && is_exiting_thread();
}

// Takes `session`'s lock with the GIL released; the GIL is held again on
// return.
void wait_for(SessionLock* session) {
    if (parked_by_the_interpreter_at_exit()) {
        wait_at_exit(session);
        return;
    }
    PyThread_type_lock lock = session->lock;
    while (true) {
        PyThreadState* saved = PyEval_SaveThread();
        PyLockStatus status;
        {
            // Counted only while it really waits: not while the handler of
            // a signal that broke the wait runs.
            Waiting waiting(session->waiters);
            status = PyThread_acquire_lock_timed(lock, -1, /*intr_flag=*/1);
        }
        if (status == PY_LOCK_ACQUIRED) {
            UnlockOnUnwind unlock{lock};
            if (interpreter_finalizing() && !is_exiting_thread()) {
                // This thread never runs again: the session stays usable
                // for the threads that finish the exit.
                PyThread_release_lock(lock);
                unlock.lock = nullptr;
                park_thread();
            }
            PyEval_RestoreThread(saved);
            unlock.lock = nullptr;
            return;
        }
        // A signal: its handler runs now, and may raise.
        PyEval_RestoreThread(saved);
        if (Py_MakePendingCalls() < 0) {
            throw py::error_already_set();
        }
    }
}

} // namespace

SessionLock* new_session_lock() {
    PyThread_type_lock lock = PyThread_allocate_lock();
    if (!lock) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    return new SessionLock{lock, 0, 0, 0, false};
}

void free_session_lock(SessionLock* lock) {
    if (lock) {
        PyThread_free_lock(lock->lock);
        delete lock;
    }
}

SessionLocked::SessionLocked(py::handle self) : lock_(routed_session_lock(self.ptr())) {
    if (!lock_) {
        return;
    }
    unsigned long me = PyThread_get_thread_ident();
    if (lock_->owner.load(std::memory_order_relaxed) == me) {
        ++lock_->depth;
        return;
    }
    if (!PyThread_acquire_lock(lock_->lock, NOWAIT_LOCK)) {
        wait_for(lock_);
    }
    lock_->owner.store(me, std::memory_order_relaxed);
    lock_->depth = 1;
}

SessionLocked::~SessionLocked() {
    if (lock_ && --lock_->depth == 0) {
        lock_->owner.store(0, std::memory_order_relaxed);
        PyThread_release_lock(lock_->lock);
    }
}

void SessionLocked::let_go_for_good() {
    if (lock_ && lock_->depth > 0) {
        lock_->depth = 0;
        lock_->owner.store(0, std::memory_order_relaxed);
        PyThread_release_lock(lock_->lock);
    }
    lock_ = nullptr;
}

void hold_without_gil(SessionLock* lock) {
    unsigned long me = PyThread_get_thread_ident();
    if (lock->owner.load(std::memory_order_relaxed) == me) {
        ++lock->depth;
        return;
    }
    // A waiter that counted itself before this look gets the lock first:
    // it leaves the count once it holds the lock, and this thread then waits
    // for it to let go. A few yields cover a waiter that is being woken; one
    // that waits for another holder is waited for with short sleeps.
    for (unsigned int round = 0; lock->waiters.load(std::memory_order_relaxed) != 0; ++round) {
        if (round < 64) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    PyThread_acquire_lock(lock->lock, WAIT_LOCK);
    lock->held_without_gil.store(true, std::memory_order_release);
    lock->owner.store(me, std::memory_order_relaxed);
    lock->depth = 1;
}

void release_without_gil(SessionLock* lock) {
    if (--lock->depth == 0) {
        lock->held_without_gil.store(false, std::memory_order_release);
        lock->owner.store(0, std::memory_order_relaxed);
        PyThread_release_lock(lock->lock);
    }
}

} // namespace qz::rt
