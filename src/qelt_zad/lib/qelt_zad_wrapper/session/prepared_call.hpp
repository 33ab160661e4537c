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
    // take one), its result not yet checked. A thread that the interpreter
    // ends as the layer takes the GIL back after the call is parked, and
    // lets go of the session locks it holds first, so that a Close at exit
    // still gets them.
    py::object call() const {
        PyObject* result;
        try {
            result = PyObject_Call(function_.ptr(), args_.ptr(), nullptr);
        } catch (...) {
            if (rt::handling_forced_unwind() && rt::interpreter_finalizing() &&
                !rt::is_exiting_thread()) {
                rt::park_thread();
            }
            throw;
        }
        return rt::owned(result);
    }
    // The same, made while `held` holds the session lock. Kept for the
    // calls that read the session's memory, to say so where they are made.
    py::object call(rt::SessionLocked&) const { return call(); }
    // The same for a call whose outcome `record` is to show: until the
    // caller says it is recorded (`held.sure()`), a thread stopped at exit
    // leaves the record owing `unsure` no more.
    py::object call(rt::SessionLocked& held, rt::SessionHoldings* record, rt::Unsure unsure) const {
        held.unsure(record, unsure);
        return call();
    }

  private:
    py::object function_;
    py::object args_;
};

} // namespace qz::session
