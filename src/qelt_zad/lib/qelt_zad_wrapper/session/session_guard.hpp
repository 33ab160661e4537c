// The gate between the session's own memory (its connection handle, its
// device name buffers, its configuration list) and the library calls that
// take it. While a guard lives it holds the session lock, so Close hands
// nothing back meanwhile; it lets a call through only while the session's
// record says the connection is made and not handed back, and the call gets
// what the guard read under the lock.
//
// A session whose record says otherwise is refused as a closed session is,
// whatever its attributes still hold (a Close that disconnected and then
// failed keeps them): with the IndexError of its emptied name list where the
// call names a device, else with the TypeError of its emptied handle cell.
// Nothing is read then, and no call is made.
//
// Where the guard's forms live:
// - here: SessionGuard, for the session's own calls (queries, settings,
//   GetConfiguration and SetConfiguration, GetDataInfo, the worker's start,
//   stop and layer polls through library_call.cpp);
// - runtime/session_lock.*: the fair session lock itself (SessionLocked, for
//   callers with the GIL; hold_without_gil, for the acquisition's native
//   poll), and the let-go of every held lock when the exit parks a thread;
// - session/prepared_call.hpp: PreparedCall, a call whose function and
//   argument tuple are made before the session's memory is read into it,
//   and which marks what the record cannot tell until its outcome is
//   recorded (Close's release calls, open's connect, GetConfiguration);
// - session/open.cpp: OpenWatch, the open's "not closed since this open
//   began" under the lock, with its connect and the record of it;
// - session/worker.cpp: Fill::stop_before_poll, the native poll's look at
//   the record under the lock, without the GIL.
#pragma once

#include "runtime/python.hpp"
#include "runtime/session_lock.hpp"

namespace qz::session {

class SessionGuard {
  public:
    // What the call reads first, and so what a closed session fails with.
    enum class Reads { device_name, handle };

    // Takes the session lock of `self` (a wait a signal handler may break)
    // and checks the record; raises for a session that holds no connection.
    SessionGuard(py::handle self, Reads first);
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;

    // `self._connectionHandle[0]`.
    py::object handle() const;
    // `self._p_serials[index]`, the address of a device's name buffer; the
    // buffer itself, `self._serials[index]`, goes to `buffer`, for the
    // caller to hold until the call returns.
    py::object device_name(Py_ssize_t index, py::object& buffer) const;
    // The lock held, for a call that lets go of it should its thread be
    // ended in the call.
    rt::SessionLocked& locked() { return locked_; }

  private:
    py::handle self_;
    rt::SessionLocked locked_;
};

} // namespace qz::session
