// What a thread that the interpreter ends at exit may still do in module
// code. CPython 3.11 to 3.13 end a thread that asks for the GIL once the
// interpreter is finalising (a daemon thread still inside a module call
// when the main thread ends) through pthread_exit: a forced unwind
// (abi::__forced_unwind) through every C++ frame of the thread, run without
// the GIL, from wherever the thread asked: inside Python code the module
// called, inside a cffi call, or in module code itself.
//
// Rather than guard every call that can get there, the module's reference
// drops and GIL re-takes are made safe for such a thread, for every file at
// once: this header comes first in each (through pybind_core.hpp), before
// pybind11's, and redefines
// - Py_DECREF and Py_XDECREF (and with them Py_CLEAR, Py_SETREF and
//   pybind11's object destructors, which expand them where they are used):
//   a thread being ended is parked there instead, or leaks the reference
//   where the finalising thread is not known. Without the GIL, a count
//   that reaches zero would free the object under the finalising thread's
//   feet, and one that does not would race with its updates. A drop that
//   starts before the thread is being ended may free the object and run
//   its finaliser, Python code that can give the GIL away and be ended as
//   it takes it back: that unwind is stopped inside the drop, and the
//   thread parked, before it reaches the dropping frame, which is often one
//   that must not throw (an object's destructor), where the unwind would
//   end the process.
// - PyEval_RestoreThread, PyEval_AcquireThread and PyGILState_Ensure: a
//   thread that would be ended there (pybind11's GIL guards and exception
//   destructors use them) is parked instead, as CPython 3.14 parks it, so a
//   destructor never starts an unwind of its own; also one that finalising
//   overtakes inside the call.
// What is left to each frame: a `catch (...)` lets the unwind go on first,
// and a function that must not throw makes its other calls into Python
// through `parked_if_ended` (see thread_exit.hpp).
#pragma once

#include <Python.h>

#include <atomic>
#include <exception>
#include <utility>

namespace qz::rt {

// Set, once for the process, when the interpreter may be on its way to
// finalising: by the threading module's exit hooks (which run before it
// finalises), or at once where no hook could be registered. Until then no
// thread can be ended, and the reference drops of the attribute routing
// skip the exact question below, which costs two calls into the
// interpreter for every drop.
inline std::atomic<bool> exit_may_have_begun{false};
// The thread that ran those hooks, which is the one that finalises (the
// interpreter never ends it), or 0 when unknown.
inline std::atomic<unsigned long> exiting_thread{0};

// Registers the hook that sets `exit_may_have_begun`; sets it at once when
// that fails. Needs the GIL; raises nothing.
void watch_for_exit();

// Whether the interpreter is finalising; readable without the GIL. Once
// set it stays set until the process ends.
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Whether this thread holds the GIL. Asks nothing of the thread's own state,
// which the finalising thread may already have freed.
inline bool gil_held() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    // One current thread state for the whole runtime: the GIL holder's.
    PyThreadState* current = _PyThreadState_UncheckedGet();
    return current != nullptr && current == PyGILState_GetThisThreadState();
#endif
}

// Whether the interpreter is ending this thread: once it finalises, no
// other thread holds the GIL. The cheapest question first: before exit
// begins, nothing else is asked.
inline bool thread_being_ended() {
    return exit_may_have_begun.load(std::memory_order_relaxed) && interpreter_finalizing() &&
           !gil_held();
}

// Blocks the calling thread until the process ends, as CPython 3.14 does
// with a thread that asks for the GIL too late.
[[noreturn]] void park_thread();

// Whether this is the thread that finalises: it may look GIL-less late in
// finalisation, and it must never be parked.
inline bool is_exiting_thread() {
    return exiting_thread.load(std::memory_order_relaxed) == PyThread_get_thread_ident();
}

// For a thread about to ask for the GIL: parks it when the interpreter
// would end it there.
inline void park_if_finalizing() {
    if (interpreter_finalizing() && !is_exiting_thread()) {
        park_thread();
    }
}

// Whether the exception being handled is the forced unwind above, the one
// exception in the process that is no C++ exception. Handlers ask this
// rather than catch `abi::__forced_unwind&`: the unwind has no object, and
// UBSan takes that handler's binding for a reference bound to null.
inline bool handling_forced_unwind() {
    return !std::current_exception();
}

// In a `catch (...)` around a call that may run Python code or take the
// GIL: parks a thread that the interpreter is ending, before the unwind
// leaves the handler; any other exception goes on. Out of line, so that
// the reference drops, which inline the handler everywhere, keep a single
// call in it.
[[noreturn, gnu::cold]] void park_or_rethrow();

// `call()`, for a frame that must not throw (a destructor): a thread that
// the interpreter ends inside it is parked instead of unwound.
template <typename Call> decltype(auto) parked_if_ended(Call&& call) {
    try {
        return std::forward<Call>(call)();
    } catch (...) {
        park_or_rethrow();
    }
}

namespace detail {

// A thread being ended stops where it first drops a reference: parked
// there, its stack is never unwound further (the sanitizers cannot follow
// such an unwind, and the locks its frames hold stay consistent). Where
// the finalising thread is not known, or this may be it, the reference is
// leaked instead. Once exit may have begun, every drop goes this way.
void decref_once_exit_began(PyObject* op);

// Every drop inlines no more than the flag's test and the drop itself: the
// handler costs nothing until something throws (it lies apart from the
// code, in the unwind tables), and the rest is out of line.
[[gnu::always_inline]] inline void decref_unless_ended(PyObject* op) {
    if (exit_may_have_begun.load(std::memory_order_relaxed)) [[unlikely]] {
        decref_once_exit_began(op);
        return;
    }
    try {
        Py_DECREF(op);
    } catch (...) {
        park_or_rethrow();
    }
}

[[gnu::always_inline]] inline void xdecref_unless_ended(PyObject* op) {
    if (op != nullptr) {
        decref_unless_ended(op);
    }
}

// Asked before the call, and inside it, where the interpreter may begin
// to finalise while the thread waits for the GIL.
inline void restore_thread_or_park(PyThreadState* state) {
    park_if_finalizing();
    parked_if_ended([state] { PyEval_RestoreThread(state); });
}

inline void acquire_thread_or_park(PyThreadState* state) {
    park_if_finalizing();
    parked_if_ended([state] { PyEval_AcquireThread(state); });
}

inline PyGILState_STATE gil_state_ensure_or_park() {
    // A thread that holds the GIL already is never ended here.
    if (!gil_held()) {
        park_if_finalizing();
    }
    return parked_if_ended([] { return PyGILState_Ensure(); });
}

} // namespace detail
} // namespace qz::rt

#undef Py_DECREF
#define Py_DECREF(op) ::qz::rt::detail::decref_unless_ended(_PyObject_CAST(op))
#undef Py_XDECREF
#define Py_XDECREF(op) ::qz::rt::detail::xdecref_unless_ended(_PyObject_CAST(op))
#define PyEval_RestoreThread(state) ::qz::rt::detail::restore_thread_or_park(state)
#define PyEval_AcquireThread(state) ::qz::rt::detail::acquire_thread_or_park(state)
#define PyGILState_Ensure() ::qz::rt::detail::gil_state_ensure_or_park()
