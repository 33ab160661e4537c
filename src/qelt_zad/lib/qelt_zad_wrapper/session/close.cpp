// Ending a session, and its text form.
#include "runtime/lease.hpp"
#include "runtime/routed_class.hpp"
#include "runtime/session_lock.hpp"
#include "session/session.hpp"

#include <optional>

namespace qz::session {
namespace {

// `_chk` of a release call's result, once what it released is recorded:
// `record()` runs as soon as the result reports success, before anything
// that can raise.
template <typename Record>
void record_then_check(const rt::Frame& f, rt::SessionLocked& locked, const py::object& result,
                       Record record) {
    if (reports_success(f, result)) {
        record();
    }
    locked.sure();
    rt::call(f.global("_chk"_n), result);
}

// The release calls of Close: everything they take is ready before the
// first, argument tuples included, and nothing between the record's look at
// what is still owed and the call, or between a call and its record, runs
// Python code or allocates what could start the collector. A clean-up that
// the preparation ran, and that closed the session, has released what it
// found owed; the record tells, and nothing goes back twice. An interrupt
// that arrives meanwhile is raised after the record (by `_chk`, or once
// Close returns), and a finaliser leaves it pending for the program.
void release(const rt::Frame& f, py::handle self, rt::SessionLocked& locked, const HandBack& back,
             rt::SessionHoldings& holdings, bool disconnect, bool free_list) {
    // The library is not ended under the calls, whatever the record says
    // meanwhile.
    CallInFlight in_flight(f.state());
    // The cells stay held across the calls, which write through them.
    std::optional<PreparedCall> disconnect_call, free_call;
    if (disconnect) {
        disconnect_call.emplace(back.function("ZAD_Disconnect"_n), 1);
        disconnect_call->set(
            0, back.cell(own_attribute(self, "_connectionHandle"_n), "ZAD_Disconnect"_n));
    }
    if (free_list) {
        free_call.emplace(back.function("ZAD_FreeConfigurationList"_n), 2);
        free_call->set(
            0, back.cell(own_attribute(self, "_configuration"_n), "ZAD_FreeConfigurationList"_n));
    }
    if (disconnect && holdings.holds_connection()) {
        py::object result = disconnect_call->call(locked, &holdings, rt::Unsure::connection);
        record_then_check(f, locked, result, [&] { holdings.disconnected = true; });
    }
    if (!free_list || !holdings.list_owed()) {
        return;
    }
    // The list and its count as the record has them now (the cell holds
    // the list the last read made): an int is no object the collector
    // tracks, and the lease is only looked up.
    free_call->set(1, py::int_(holdings.list_count));
    auto lease = py::reinterpret_borrow<py::object>(rt::routed_lease(self.ptr()));
    // Nothing read from the list reaches it once the library may reuse its
    // memory, which is as soon as the call releases the GIL; should the
    // library refuse it, the list is still the session's.
    bool released_before = rt::lease_released(lease.ptr());
    rt::release_lease(lease);
    ++holdings.list_frees_tried;
    try {
        py::object result = free_call->call(locked, &holdings, rt::Unsure::list);
        record_then_check(f, locked, result, [&] { holdings.list_freed = true; });
    } catch (...) {
        rt::rethrow_if_unwinding();
        if (!released_before && !holdings.list_freed) {
            rt::restore_lease(lease);
        }
        throw;
    }
}

// The finaliser's own hand-back of the configuration list, when its Close
// failed before the library was offered the list (a disconnect that keeps
// failing): nobody would free it later. The configuration wrappers kept from
// the session then refuse to read it, and the session no longer reaches it.
void hand_back_list(const rt::Frame& f, py::handle self, uint64_t frees_tried) {
    rt::SessionLocked locked(self);
    rt::SessionHoldings* holdings = rt::routed_holdings(self.ptr());
    if (!holdings || !holdings->list_owed() || holdings->list_frees_tried != frees_tried) {
        return;
    }
    rt::Kept<> lease = py::reinterpret_borrow<py::object>(rt::routed_lease(self.ptr()));
    HandBack back{f, lease.ptr()};
    if (back) {
        release(f, self, locked, back, *holdings, false, true);
    } else {
        holdings->list_freed = true;
        rt::release_lease(lease);
    }
    set_attr(self, "_configuration"_n, py::none());
}

} // namespace

py::object zad::close(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    // Whoever holds the entry now, and whatever stands in the way, the
    // entry under this name goes.
    try {
        py::object name = rt::getattr(self, "Name"_n);
        if (PyObject_DelItem(f.global("OpenDevices"_n).ptr(), name.ptr()) < 0) {
            throw py::error_already_set();
        }
    } catch (py::error_already_set&) {
    }
    // One Close at a time, and none while another thread's call uses the
    // list or the connection: a Close that waited finds them released.
    rt::SessionLocked locked(self);
    // What the session's calls reported made and not yet released; a call
    // that failed, or that the last Close did not reach, is made now. Only
    // once all is released do the attributes change. An open under way
    // learns from the count that the session was closed meanwhile.
    rt::SessionHoldings* holdings = rt::routed_holdings(self.ptr());
    if (holdings) {
        ++holdings->closes;
    }
    bool disconnect = holdings && holdings->holds_connection();
    bool free_list = holdings && holdings->list_owed();
    rt::Kept<> lease = py::reinterpret_borrow<py::object>(rt::routed_lease(self.ptr()));
    if (disconnect || free_list) {
        // The connection and its configuration list go back to the copy of
        // the library that handed them out; after its ZAD_Uninitialize it
        // takes no call, and they went with it.
        HandBack back{f, lease.ptr()};
        if (back && ((disconnect && own_attribute(self, "_connectionHandle"_n).is_none()) ||
                     (free_list && own_attribute(self, "_configuration"_n).is_none()))) {
            // A cell that a release goes through is None: nothing can go
            // back, and Close returns as it does on a closed session,
            // leaving the session as it is.
            return py::none();
        }
        if (back) {
            release(f, self, locked, back, *holdings, disconnect, free_list);
        } else {
            holdings->disconnected = true;
            holdings->list_freed = true;
        }
    }
    rt::release_lease(lease);
    rt::release_lease(rt::routed_lease(self.ptr()));
    set_attr(self, "_configuration"_n, py::none());
    set_attr(self, "_connectionHandle"_n, py::none());
    set_attr(self, "Name"_n, py::none());
    set_attr(self, "Serials"_n, py::list());
    set_attr(self, "_serials"_n, py::list());
    set_attr(self, "_p_serials"_n, py::list());
    return py::none();
}

py::object zad::finalise(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    rt::SessionHoldings* holdings = rt::routed_holdings(self.ptr());
    uint64_t frees_tried = holdings ? holdings->list_frees_tried : 0;
    rt::Kept<> failure;
    try {
        rt::call_method(self, "Close"_n);
    } catch (py::error_already_set&) {
        failure = current_exception();
    }
    if (!failure) {
        return py::none();
    }
    {
        rt::Handling handling(failure);
        try {
            hand_back_list(f, self, frees_tried);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) {
                throw;
            }
        }
    }
    if (!PyErr_GivenExceptionMatches(failure.ptr(), PyExc_Exception)) {
        reraise(failure);
    }
    return py::none();
}

py::object zad::text_form(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    py::object names = rt::call_method(
        rt::call_method(py::bytes(","), "join"_n, rt::getattr(self, "Serials"_n)), "decode"_n);
    py::list texts;
    // A session whose constructor failed before reading the configuration
    // (it may stay registered) has none to show.
    py::object configs = attr_or_none(self, "Configs"_n);
    for (py::handle config : configs.is_none() ? py::list() : configs) {
        texts.append(py::str(config));
    }
    py::str separator("\n\n");
    return names + separator + rt::call_method(separator, "join"_n, texts);
}

} // namespace qz::session
