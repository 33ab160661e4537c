// A thread that the interpreter ends at exit. CPython 3.11 to 3.13 end a
// thread that asks for the GIL once the interpreter is finalising (a daemon
// thread still inside a module call when the main thread ends) through
// pthread_exit: a forced unwind (abi::__forced_unwind) through every C++
// frame of the thread, run without the GIL. The first reference a frame
// drops on the way, and every GIL re-take, parks the thread instead, as
// does a reference drop inside which the thread is ended (see
// thread_end.hpp, which does it for the whole module). What each frame
// keeps to itself: a `catch (...)` lets the unwind go on first, and a frame
// that must not throw (destructors) makes any other call into Python
// through `parked_if_ended`. CPython 3.14 parks such threads in place
// instead; nothing here changes what happens there.
#pragma once

#include "runtime/pybind_core.hpp"

#include <cxxabi.h>
#include <exception>

namespace py = pybind11;

namespace qz::rt {

// In a `catch (...)`: lets the forced unwind go on.
inline void rethrow_if_unwinding() {
    if (handling_forced_unwind()) {
        throw;
    }
}

// A reference held by a frame that the unwind above may cross. Every
// object now drops its reference only where that is safe (see
// thread_end.hpp); the name says where a frame counts on it.
template <typename T = py::object> using Kept = T;

} // namespace qz::rt
