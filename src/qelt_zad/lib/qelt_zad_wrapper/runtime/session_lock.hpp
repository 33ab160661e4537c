// A lock per session between Close, which hands the session's configuration
// list and connection back to the client library, and the calls that hand
// them (or the session's name buffers) to it. The library releases the GIL
// inside every call, so the GIL alone lets Close free what another thread's
// call is still using, or replace what Close is about to free.
//
// It is fair: the threads that wait for it get it in the order they asked,
// callers and the acquisition's poll alike, so a crowd of callers cannot
// starve the poll, nor the poll a caller. A holder that lets go hands it to
// the first waiter; nobody takes it past a queue. It is taken with the GIL
// released, and a wait for it can be interrupted by a signal as a wait for
// threading.Lock can: the interrupted thread leaves the queue (passing on
// a turn that came meanwhile) before the handler runs, and queues again at
// the back after it. The thread that holds it takes it again at once: code
// the holder runs (a method a subclass overrides, a finaliser) may call
// back into the same session, and must not wait for itself.
//
// At exit, no thread that the interpreter stops keeps it: a thread parked
// by the module (see thread_end.hpp) first lets go of every session lock it
// holds, settling what the session's record was unsure of.
#pragma once

#include "runtime/pybind_core.hpp"

namespace py = pybind11;

namespace qz::rt {

struct SessionLock;
struct SessionHoldings;
struct Holding;

// A new lock, not held; MemoryError when none can be made.
SessionLock* new_session_lock();
void free_session_lock(SessionLock* lock);

// For a thread that holds no GIL and runs no Python code while it holds the
// lock (the acquisition's poll loop, which takes it around each library
// call): takes `lock` in its turn. The wait cannot be interrupted; the
// thread that holds the lock takes it again at once. Uncontended, a few
// atomic operations and no system call. Never to be held while the thread
// takes the GIL back: at exit that can end or park the thread.
void hold_without_gil(SessionLock* lock);
// Gives back one hold of `hold_without_gil`; needs no GIL.
void release_without_gil(SessionLock* lock);

// What a session's record cannot tell while a call that changes it runs,
// and until its outcome is recorded: whether the connection, or the
// configuration list, is still owed to the library.
enum class Unsure { connection, list };

// Holds the session lock of `self` while it lives; an object without the
// routed layout is not locked. Taking it may raise what a signal handler
// raises during the wait.
class SessionLocked {
  public:
    explicit SessionLocked(py::handle self);
    ~SessionLocked();
    SessionLocked(const SessionLocked&) = delete;
    SessionLocked& operator=(const SessionLocked&) = delete;

    // From a library call that changes what `record` owes until its outcome
    // is recorded (`sure()`): a thread that the exit stops meanwhile leaves
    // the record owing that no more, so that a Close at exit neither waits
    // for the lock nor hands it back twice (the process ends, and what is
    // left with it).
    void unsure(SessionHoldings* record, Unsure what);
    void sure();

  private:
    friend struct Holding;
    friend void let_go_of_session_locks();
    SessionLock* lock_;
    // The thread's other outermost holds, for the park at exit.
    SessionLocked* below_ = nullptr;
};

// For a thread that the exit is about to park for good: lets go of every
// session lock it holds, however often it took each, after settling what
// their records were unsure of. Needs no GIL.
void let_go_of_session_locks();

} // namespace qz::rt
