/*
 * Builds the guard by locking first and checking the connection record second, so the accessors'
 * later attribute reads run under that same lock.
 */
#include "session/session_guard.hpp"
#include "runtime/routed_class.hpp"
#include "session/session.hpp"

namespace qz::session {

SessionGuard::SessionGuard(py::handle self, Reads first) : self_(self), locked_(self) {
    const rt::SessionHoldings* holdings = rt::routed_holdings(self.ptr());
    // A null record skips this refusal, leaving any failure to the attribute reads that follow.
    if (holdings && !holdings->holds_connection()) {
        // What reading a closed session's emptied attributes raises, with
        // the interpreter's own messages.
        (void)item(first == Reads::device_name ? py::object(py::list()) : py::object(py::none()),
                   0);
    }
}

py::object SessionGuard::handle() const {
    return connection_handle(self_);
}

py::object SessionGuard::device_name(Py_ssize_t index, py::object& buffer) const {
    py::object address = item(own_attribute(self_, "_p_serials"_n), index);
    // `buffer` is assigned only after both lookups succeed; an error leaves the caller's object
    // unchanged.
    buffer = item(own_attribute(self_, "_serials"_n), index);
    return address;
}

} // namespace qz::session
