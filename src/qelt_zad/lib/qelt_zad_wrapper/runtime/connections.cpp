#include "runtime/connections.hpp"
#include "runtime/lease.hpp"
#include "runtime/python.hpp"
#include "runtime/routed_class.hpp"

#include <algorithm>
#include <vector>

namespace qz::rt {
namespace {

// The object `ref` refers to, or null once it is gone (new reference).
// Calling a weak reference runs no Python code.
PyObject* watched_referent(PyObject* ref) {
    PyObject* session = PyObject_CallNoArgs(ref);
    if (session == Py_None) {
        Py_DECREF(session);
        return nullptr;
    }
    return session;
}

// Whether `session` records a connection that it may still hand back
// through some copy: the bound one, or another that may be bound again.
bool may_hold_connection(const ModuleState& state, PyObject* session) {
    SessionHoldings* holdings = routed_holdings(session);
    return holdings && holdings->connected && !holdings->disconnected &&
           return_path(state, routed_lease(session)) != ReturnPath::none;
}

// Drops the entries of sessions that are gone or can hold nothing any
// more, so that the table grows only with the sessions still connected.
void sweep_watched(const ModuleState& state) {
    std::vector<py::object> done;
    Py_ssize_t position = 0;
    PyObject *key, *ref;
    while (PyDict_Next(state.watched_sessions, &position, &key, &ref)) {
        PyObject* session = watched_referent(ref);
        if (!session || !may_hold_connection(state, session)) {
            done.push_back(py::reinterpret_borrow<py::object>(key));
        }
        Py_XDECREF(session);
    }
    for (const py::object& gone : done) {
        if (PyDict_DelItem(state.watched_sessions, gone.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
}

} // namespace

PyObject* create_watched_sessions() {
    return PyDict_New();
}

// By the session's address: a newer session at the same address replaces
// the entry of one that is gone.
void watch_connection(ModuleState& state, py::handle session) {
    if (!state.watched_sessions || !routed_holdings(session.ptr())) {
        return;
    }
    Py_ssize_t size = PyDict_GET_SIZE(state.watched_sessions);
    if (static_cast<size_t>(size) >= state.watched_sweep_at) {
        sweep_watched(state);
        size = PyDict_GET_SIZE(state.watched_sessions);
        state.watched_sweep_at = std::max<size_t>(64, 2 * static_cast<size_t>(size));
    }
    py::object key = owned(PyLong_FromVoidPtr(session.ptr()));
    py::object ref = owned(PyWeakref_NewRef(session.ptr(), nullptr));
    if (PyDict_SetItem(state.watched_sessions, key.ptr(), ref.ptr()) < 0) {
        throw py::error_already_set();
    }
}

bool connection_held(const ModuleState& state) {
    if (!state.watched_sessions) {
        return false;
    }
    Py_ssize_t position = 0;
    PyObject *key, *ref;
    while (PyDict_Next(state.watched_sessions, &position, &key, &ref)) {
        PyObject* session = watched_referent(ref);
        if (!session) {
            continue;
        }
        SessionHoldings* holdings = routed_holdings(session);
        bool held = holdings && holdings->connected && !holdings->disconnected &&
                    return_path(state, routed_lease(session)) == ReturnPath::bound;
        // The session lives on elsewhere: this drops no last reference.
        Py_DECREF(session);
        if (held) {
            return true;
        }
    }
    return false;
}

} // namespace qz::rt
