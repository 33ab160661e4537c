// A thread that the interpreter ends at exit. CPython 3.11 to 3.13 end a
// thread that asks for the GIL once the interpreter is finalising (a daemon
// thread still inside a module call when the main thread ends) through
// pthread_exit: a forced unwind (abi::__forced_unwind) through every C++
// frame of the thread, run without the GIL. So every module frame that may
// sit below a call into Python lets it pass: a `catch (...)` rethrows it
// first, nothing on its way is noexcept (destructors are: none may take the
// GIL), and the references the frames drop on the way are leaked instead
// (with nobody holding the GIL, a count that reaches zero would free the
// object under another thread's feet). CPython 3.14 parks such threads in
// place instead; nothing here changes what happens there.
#pragma once

#include "runtime/pybind_core.hpp"

#include <cxxabi.h>

namespace py = pybind11;

namespace qz::rt {

// Whether this thread holds the GIL; false during the unwind above.
inline bool gil_held() {
    return PyGILState_Check() != 0;
}

// Whether the interpreter is finalising; readable without the GIL.
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Blocks the calling thread until the process ends, as CPython 3.14 does
// with a thread that asks for the GIL too late.
[[noreturn]] void park_thread();

// For a handler of abi::__forced_unwind at a call into Python: parks the
// thread when the interpreter is ending it, so that no module frame above
// the call is unwound and none drops a reference without the GIL; returns
// otherwise, for the handler to rethrow.
void park_if_finalizing();

// `PyEval_RestoreThread(saved)`, where the module gives the GIL back to
// itself; a thread that would only be ended there is parked instead, so
// that its frames are never unwound.
void restore_thread(PyThreadState* saved);

// A reference held by a frame that the unwind above may cross: dropped as
// usual with the GIL, leaked without it.
template <typename T = py::object> class Kept : public T {
  public:
    using T::T;
    Kept() = default;
    Kept(T value) : T(std::move(value)) {}
    Kept(const Kept&) = default;
    Kept(Kept&&) = default;
    Kept& operator=(const Kept&) = default;
    Kept& operator=(Kept&&) = default;
    ~Kept() {
        if (this->ptr() && !gil_held()) {
            this->release();
        }
    }
};

} // namespace qz::rt
