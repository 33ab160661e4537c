#include "runtime/thread_exit.hpp"
#include "runtime/session_lock.hpp"

#include <chrono>
#include <thread>

namespace qz::rt {

void park_thread() {
    // A Close that the exit runs later must not wait for this thread.
    let_go_of_session_locks();
    while (true) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

void park_or_rethrow() {
    // The finalising thread is never ended; a forced unwind there, or
    // before exit, is someone else's and goes on.
    if (handling_forced_unwind()) {
        park_if_finalizing();
    }
    throw;
}

namespace detail {

void decref_once_exit_began(PyObject* op) {
    if (!thread_being_ended()) {
        // The interpreter's own drop: Py_DECREF here is the module's.
        parked_if_ended([op] { Py_DecRef(op); });
        return;
    }
    if (exiting_thread.load(std::memory_order_relaxed) != 0 && !is_exiting_thread()) {
        park_thread();
    }
}

} // namespace detail

namespace {

void mark_exit_begun(unsigned long exiting) {
    exiting_thread.store(exiting);
    exit_may_have_begun.store(true);
    // Before anything the finalising thread stores later, such as the
    // interpreter's own finalising state, on every processor.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

PyObject* exit_begins(PyObject*, PyObject*) {
    mark_exit_begun(PyThread_get_thread_ident());
    Py_RETURN_NONE;
}

PyMethodDef exit_begins_def = {"exit_begins", exit_begins, METH_NOARGS, nullptr};

} // namespace

void watch_for_exit() {
    // A hook the threading module runs first thing at exit, before it
    // joins the threads and before the interpreter finalises; private to
    // that module, so anything amiss falls back to the exact question.
    PyObject* threading = PyImport_ImportModule("threading");
    PyObject* hook = PyCFunction_New(&exit_begins_def, nullptr);
    PyObject* done = threading && hook ? PyObject_CallMethod(threading, "_register_atexit", "O", hook)
                                       : nullptr;
    if (!done) {
        PyErr_Clear();
        mark_exit_begun(0);
    }
    Py_XDECREF(done);
    Py_XDECREF(hook);
    Py_XDECREF(threading);
}

} // namespace qz::rt
