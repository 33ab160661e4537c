// A library call whose function and argument tuple are made before the
// session's memory (its connection handle, a name pointer, its list) is
// read into it: between that read and the call nothing allocates what can
// start the collector, so no finaliser can close the session meanwhile.
#pragma once

#include "runtime/python.hpp"
#include "runtime/routed_class.hpp"
#include "runtime/state.hpp"
#include "runtime/session_lock.hpp"

namespace qz::session {

// What the session's record stays unsure of when a call's thread is ended
// at exit: its connection, or its configuration list.
enum class Outcome { connection, list };

// Counts a library call under way while it lives (see
// ModuleState::calls_in_flight).
class CallInFlight {
  public:
    explicit CallInFlight(rt::ModuleState& state) : count_(state.calls_in_flight) { ++count_; }
    ~CallInFlight() { --count_; }
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;

  private:
    std::atomic<unsigned int>& count_;
};

class PreparedCall {
  public:
    // `function` looked up beforehand; `count` arguments, set before the
    // call.
    PreparedCall(py::object function, Py_ssize_t count)
        : function_(std::move(function)), args_(rt::owned(PyTuple_New(count))) {}

    // Argument `index`: the tuple is ours alone between calls, so it can be
    // filled and refilled in place.
    void set(Py_ssize_t index, py::object value) {
        if (PyTuple_SetItem(args_.ptr(), index, value.release().ptr()) < 0) {
            throw py::error_already_set();
        }
    }

    // `function(*args)`, the tuple handed over as it is (cffi's functions
    // take one), its result not yet checked.
    py::object call() const { return call_holding(nullptr); }
    // The same, made while `held` holds the session lock: a thread that the
    // interpreter ends as the layer takes the GIL back after the call lets
    // go of the lock before it is parked, so that a Close at exit still gets
    // it. Only for calls whose outcome needs no record: the library is done
    // with the session's memory by then.
    py::object call(rt::SessionLocked& held) const { return call_holding(&held); }
    // The same for a call whose outcome `record` is to show. A thread ended
    // there leaves that outcome unknown: the record then owes it no more,
    // so that a Close the exit runs neither waits for the lock nor hands
    // it back twice (the process ends, and what is left with it).
    py::object call(rt::SessionLocked& held, rt::SessionHoldings* record, Outcome unsure) const {
        return call_holding(&held, record, unsure);
    }

  private:
    py::object call_holding(rt::SessionLocked* held, rt::SessionHoldings* record = nullptr,
                            Outcome unsure = Outcome::list) const {
        PyObject* result;
        try {
            result = PyObject_Call(function_.ptr(), args_.ptr(), nullptr);
        } catch (...) {
            if (rt::handling_forced_unwind() && rt::interpreter_finalizing() &&
                !rt::is_exiting_thread()) {
                if (record && unsure == Outcome::connection) {
                    record->disconnected = true;
                } else if (record) {
                    record->list_freed = true;
                }
                if (held) {
                    held->let_go_for_good();
                }
                rt::park_thread();
            }
            throw;
        }
        return rt::owned(result);
    }

    py::object function_;
    py::object args_;
};

} // namespace qz::session
