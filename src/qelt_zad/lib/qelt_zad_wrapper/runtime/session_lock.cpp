#include "runtime/session_lock.hpp"
#include "runtime/routed_class.hpp"
#include "runtime/thread_exit.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

#include <pythread.h>

namespace qz::rt {
namespace detail {

// One thread's place in a lock's queue, on that thread's stack (or, for a
// thread that waits without a GIL, its own for the thread's life).
struct Waiter {
    Waiter* next = nullptr;
    unsigned long thread = 0;
    // Set by the thread that hands the lock over, under the queue's mutex.
    std::atomic<uint32_t> granted{0};
    // A semaphore the hand-over posts, for a thread that waits with the GIL
    // released and can be interrupted by a signal. Null for one that waits
    // without a GIL (the poll), which waits on `granted` itself.
    PyThread_type_lock wake = nullptr;
    bool without_gil = false;
};

} // namespace detail

using detail::Waiter;

struct SessionLock {
    // `held`, and `queued` while anyone waits; `queued` changes only under
    // `queue_mutex`, and while it is set nobody takes the lock but by a
    // hand-over, which keeps the order.
    std::atomic<uint32_t> state{0};
    std::mutex queue_mutex;
    Waiter* head = nullptr;
    Waiter* tail = nullptr;
    // The thread that holds the lock, or 0: stored by that thread, or by
    // the one that hands the lock over to it, so a thread that finds its
    // own id holds the lock.
    std::atomic<unsigned long> owner{0};
    // How often the owner has taken it; the owner's alone.
    unsigned int depth = 0;
    // The holder took it without the GIL (the poll loop): it lets go without
    // asking for the GIL, also while the interpreter ends it.
    std::atomic<bool> held_without_gil{false};
    // False from a hand-over to a thread that must take the GIL back before
    // it runs, until it has; under `queue_mutex`.
    bool claimed = true;
    // What the record cannot tell while the owner's call runs; the owner's.
    SessionHoldings* unsure_record = nullptr;
    Unsure unsure_what = Unsure::list;
};

// Named, not anonymous: the build joins sources into one unit.
namespace fair_lock {

constexpr uint32_t held = 1;
constexpr uint32_t queued = 2;

// The outermost holds of this thread, innermost first.
thread_local SessionLocked* holds_of_this_thread = nullptr;

bool take_if_free(SessionLock* lock) {
    uint32_t expected = 0;
    return lock->state.compare_exchange_strong(expected, held, std::memory_order_acquire,
                                               std::memory_order_relaxed);
}

// Under the queue's mutex: takes the lock for `waiter`'s thread when it is
// free, else queues `waiter` at the back; true when taken. A free lock has
// nobody queued.
bool take_or_queue(SessionLock* lock, Waiter* waiter) {
    uint32_t state = lock->state.load(std::memory_order_relaxed);
    while (true) {
        if (state == 0) {
            if (lock->state.compare_exchange_weak(state, held, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
                lock->owner.store(waiter->thread, std::memory_order_relaxed);
                return true;
            }
        } else if (lock->state.compare_exchange_weak(state, state | queued,
                                                     std::memory_order_relaxed,
                                                     std::memory_order_relaxed)) {
            break;
        }
    }
    waiter->next = nullptr;
    waiter->granted.store(0, std::memory_order_relaxed);
    if (lock->tail) {
        lock->tail->next = waiter;
    } else {
        lock->head = waiter;
    }
    lock->tail = waiter;
    return false;
}

// Under the queue's mutex: takes `waiter` out of the queue.
void leave_queue(SessionLock* lock, Waiter* waiter) {
    Waiter* before = nullptr;
    for (Waiter* at = lock->head; at; before = at, at = at->next) {
        if (at != waiter) {
            continue;
        }
        (before ? before->next : lock->head) = at->next;
        if (lock->tail == at) {
            lock->tail = before;
        }
        break;
    }
    if (!lock->head) {
        lock->state.fetch_and(~queued, std::memory_order_relaxed);
    }
}

// Under the queue's mutex, for the holder that lets go (or a waiter whose
// turn came when it no longer wants it): the lock goes to the first waiter,
// or is free when nobody waits.
void hand_on(SessionLock* lock) {
    lock->unsure_record = nullptr;
    Waiter* next = lock->head;
    if (!next) {
        lock->owner.store(0, std::memory_order_relaxed);
        lock->held_without_gil.store(false, std::memory_order_release);
        lock->claimed = true;
        lock->state.store(0, std::memory_order_release);
        return;
    }
    lock->head = next->next;
    if (!lock->head) {
        lock->tail = nullptr;
        lock->state.store(held, std::memory_order_release);
    }
    lock->owner.store(next->thread, std::memory_order_relaxed);
    lock->held_without_gil.store(next->without_gil, std::memory_order_release);
    lock->claimed = next->without_gil;
    next->granted.store(1, std::memory_order_release);
    if (next->wake) {
        PyThread_release_lock(next->wake);
    } else {
        next->granted.notify_one();
    }
}

// The owner lets go for good: to the next in the queue, if any.
void let_go(SessionLock* lock) {
    lock->unsure_record = nullptr;
    lock->held_without_gil.store(false, std::memory_order_release);
    lock->owner.store(0, std::memory_order_relaxed);
    uint32_t expected = held;
    if (lock->state.compare_exchange_strong(expected, 0, std::memory_order_release,
                                            std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock->queue_mutex);
    hand_on(lock);
}

// The record no longer owes what the owner's call left unknown.
void settle(SessionLock* lock) {
    if (SessionHoldings* record = lock->unsure_record) {
        if (lock->unsure_what == Unsure::connection) {
            record->disconnected = true;
        } else {
            record->list_freed = true;
        }
        lock->unsure_record = nullptr;
    }
}

// The wake-up semaphore of a thread that waits with the GIL released,
// made not signalled.
struct Wake {
    PyThread_type_lock lock = PyThread_allocate_lock();
    Wake() {
        if (!lock) {
            PyErr_NoMemory();
            throw py::error_already_set();
        }
        PyThread_acquire_lock(lock, NOWAIT_LOCK);
    }
    ~Wake() { PyThread_free_lock(lock); }
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
};

// How long the finalising thread waits for a holder that may be between
// taking the lock and saying how it took it.
constexpr auto settling_time = std::chrono::milliseconds(100);

bool parked_by_the_interpreter_at_exit() {
    return Py_Version >= 0x030E0000 && interpreter_finalizing() && is_exiting_thread();
}

} // namespace fair_lock

using namespace fair_lock;

// What SessionLocked does with the lock beyond the fast path.
struct Holding {
    static void link(SessionLocked* hold) {
        hold->below_ = holds_of_this_thread;
        holds_of_this_thread = hold;
    }

    static void unlink(SessionLocked* hold) {
        for (SessionLocked** at = &holds_of_this_thread; *at; at = &(*at)->below_) {
            if (*at == hold) {
                *at = hold->below_;
                break;
            }
        }
    }

    // Takes the lock in its turn with the GIL released, for `hold`; the
    // GIL is held again on return, and the lock with it.
    static void wait_for(SessionLocked* hold) {
        SessionLock* lock = hold->lock_;
        if (parked_by_the_interpreter_at_exit()) {
            wait_at_exit(hold);
            return;
        }
        const unsigned long me = PyThread_get_thread_ident();
        while (true) {
            Wake wake;
            Waiter waiter;
            waiter.thread = me;
            waiter.wake = wake.lock;
            PyThreadState* saved = PyEval_SaveThread();
            bool taken;
            bool interrupted = false;
            {
                std::lock_guard<std::mutex> guard(lock->queue_mutex);
                taken = take_or_queue(lock, &waiter);
            }
            while (!taken) {
                PyLockStatus status = PyThread_acquire_lock_timed(wake.lock, -1, /*intr_flag=*/1);
                if (status != PY_LOCK_INTR) {
                    if (waiter.granted.load(std::memory_order_acquire)) {
                        break;
                    }
                    continue;
                }
                // A signal: the handler runs without this thread's turn,
                // which goes on to the next should it have come.
                std::lock_guard<std::mutex> guard(lock->queue_mutex);
                if (waiter.granted.load(std::memory_order_relaxed)) {
                    hand_on(lock);
                } else {
                    leave_queue(lock, &waiter);
                }
                interrupted = true;
                break;
            }
            if (!interrupted) {
                if (interpreter_finalizing() && !is_exiting_thread()) {
                    // This thread never runs again: the session stays
                    // usable for the threads that finish the exit.
                    let_go(lock);
                    park_thread();
                }
                lock->depth = 1;
                link(hold);
                // A park inside the re-take lets go of it again.
                PyEval_RestoreThread(saved);
                if (taken || claim(lock, me)) {
                    return;
                }
                // Taken over by the exit's Close meanwhile: queue again.
                unlink(hold);
                continue;
            }
            // Its handler runs now, and may raise.
            PyEval_RestoreThread(saved);
            if (Py_MakePendingCalls() < 0) {
                throw py::error_already_set();
            }
        }
    }

    // A thread handed the lock has the GIL again: the lock is its own,
    // unless the exit took it over meanwhile.
    static bool claim(SessionLock* lock, unsigned long me) {
        std::lock_guard<std::mutex> guard(lock->queue_mutex);
        if (lock->owner.load(std::memory_order_relaxed) != me) {
            return false;
        }
        lock->claimed = true;
        return true;
    }

    // From CPython 3.14 on, a thread that asks for the GIL once the
    // interpreter finalises is parked where it asks, by the interpreter,
    // and runs no hook of ours there. The finalising thread takes over a
    // turn handed to such a thread before it had the GIL back; a holder that
    // went into a call through the layer (which takes the GIL back itself)
    // never lets go, and the session is refused rather than waited for for
    // ever. It hands nothing back: the call may still use the session's
    // connection, and the process ends anyway.
    static void wait_at_exit(SessionLocked* hold) {
        SessionLock* lock = hold->lock_;
        const unsigned long me = PyThread_get_thread_ident();
        Wake wake;
        Waiter waiter;
        waiter.thread = me;
        waiter.wake = wake.lock;
        auto settled_since = std::chrono::steady_clock::now();
        PyThreadState* saved = PyEval_SaveThread();
        bool refused = false;
        bool taken;
        {
            std::lock_guard<std::mutex> guard(lock->queue_mutex);
            taken = take_or_queue(lock, &waiter);
        }
        while (!taken) {
            PyThread_acquire_lock_timed(wake.lock, 1000, /*intr_flag=*/0);
            std::lock_guard<std::mutex> guard(lock->queue_mutex);
            if (waiter.granted.load(std::memory_order_relaxed)) {
                lock->claimed = true;
                break;
            }
            if (!lock->claimed && !lock->held_without_gil.load(std::memory_order_relaxed)) {
                leave_queue(lock, &waiter);
                lock->owner.store(me, std::memory_order_relaxed);
                lock->claimed = true;
                break;
            }
            auto now = std::chrono::steady_clock::now();
            if (lock->held_without_gil.load(std::memory_order_relaxed)) {
                settled_since = now;
            } else if (now - settled_since > settling_time) {
                leave_queue(lock, &waiter);
                refused = true;
                break;
            }
        }
        if (!refused) {
            lock->depth = 1;
            link(hold);
        }
        PyEval_RestoreThread(saved);
        if (refused) {
            PyErr_SetString(PyExc_RuntimeError,
                            "the session is held by a thread that the interpreter's exit stopped");
            throw py::error_already_set();
        }
    }
};

SessionLock* new_session_lock() {
    auto* lock = new (std::nothrow) SessionLock;
    if (!lock) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    return lock;
}

void free_session_lock(SessionLock* lock) {
    delete lock;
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
    if (take_if_free(lock_)) {
        lock_->owner.store(me, std::memory_order_relaxed);
        lock_->depth = 1;
        Holding::link(this);
        return;
    }
    Holding::wait_for(this);
}

SessionLocked::~SessionLocked() {
    if (!lock_ || --lock_->depth != 0) {
        return;
    }
    Holding::unlink(this);
    // Reached by the unwind of a thread that the exit ends.
    if (interpreter_finalizing() && !is_exiting_thread()) {
        settle(lock_);
    }
    let_go(lock_);
}

void SessionLocked::unsure(SessionHoldings* record, Unsure what) {
    if (lock_) {
        lock_->unsure_record = record;
        lock_->unsure_what = what;
    }
}

void SessionLocked::sure() {
    if (lock_) {
        lock_->unsure_record = nullptr;
    }
}

void let_go_of_session_locks() {
    const unsigned long me = PyThread_get_thread_ident();
    for (SessionLocked* hold = holds_of_this_thread; hold; hold = hold->below_) {
        SessionLock* lock = hold->lock_;
        std::lock_guard<std::mutex> guard(lock->queue_mutex);
        if (lock->owner.load(std::memory_order_relaxed) != me) {
            continue;
        }
        settle(lock);
        lock->depth = 0;
        hand_on(lock);
    }
    holds_of_this_thread = nullptr;
}

void hold_without_gil(SessionLock* lock) {
    const unsigned long me = PyThread_get_thread_ident();
    if (lock->owner.load(std::memory_order_relaxed) == me) {
        ++lock->depth;
        return;
    }
    if (!take_if_free(lock)) {
        // The thread's own place: it waits in one queue at a time.
        thread_local Waiter waiter;
        waiter.thread = me;
        waiter.without_gil = true;
        bool taken;
        {
            std::lock_guard<std::mutex> guard(lock->queue_mutex);
            taken = take_or_queue(lock, &waiter);
        }
        if (!taken) {
            while (!waiter.granted.load(std::memory_order_acquire)) {
                waiter.granted.wait(0, std::memory_order_acquire);
            }
        }
    }
    lock->held_without_gil.store(true, std::memory_order_release);
    lock->owner.store(me, std::memory_order_relaxed);
    lock->depth = 1;
}

void release_without_gil(SessionLock* lock) {
    if (--lock->depth == 0) {
        let_go(lock);
    }
}

} // namespace qz::rt
