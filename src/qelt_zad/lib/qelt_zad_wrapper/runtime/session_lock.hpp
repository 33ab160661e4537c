// A lock per session between Close, which hands the session's configuration
// list and connection back to the client library, and the calls that hand
// them (or the session's name buffers) to it. The library releases the GIL
// inside every call, so the GIL alone lets Close free what another thread's
// call is still using, or replace what Close is about to free.
//
// It is taken with the GIL released, and a wait for it can be interrupted
// by a signal as a wait for threading.Lock can. The thread that holds it
// takes it again at once: code the holder runs (a method a subclass
// overrides, a finaliser) may call back into the same session, and must not
// wait for itself.
#pragma once

#include "runtime/pybind_core.hpp"

namespace py = pybind11;

namespace qz::rt {

struct SessionLock;

// A new lock, not held; MemoryError when none can be made.
SessionLock* new_session_lock();
void free_session_lock(SessionLock* lock);

// For a thread that holds no GIL and runs no Python code while it holds the
// lock (the acquisition's poll loop, which takes it around each library
// call): takes `lock`, first letting every thread that waits for it in
// SessionLocked have its turn, since the lock itself is not fair and the
// poll loop takes it again at once. The wait cannot be interrupted; the
// thread that holds the lock takes it again at once. Never to be held while
// the thread takes the GIL back: at exit that can end or park the thread.
void hold_without_gil(SessionLock* lock);
// Gives back one hold of `hold_without_gil`; needs no GIL.
void release_without_gil(SessionLock* lock);

// Holds the session lock of `self` while it lives; an object without the
// routed layout is not locked. Taking it may raise what a signal handler
// raises during the wait.
class SessionLocked {
  public:
    explicit SessionLocked(py::handle self);
    ~SessionLocked();
    SessionLocked(const SessionLocked&) = delete;
    SessionLocked& operator=(const SessionLocked&) = delete;

    // For a thread the interpreter ends at exit, right before it is parked
    // for good: lets go of the lock however often the thread took it, so
    // that a Close the exit runs later does not wait for it for ever. Needs
    // no GIL; the guard then gives back nothing.
    void let_go_for_good();

  private:
    SessionLock* lock_;
};

} // namespace qz::rt
