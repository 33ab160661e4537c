// A class whose attribute reads, writes and deletions run C++ routing from
// C-level slots. Subclasses made by `type` inherit the slots directly (the
// class dict holds the interpreter's own slot wrappers for them), where a
// Python-level __getattribute__ is reached through the generic hook and a
// method call at every access. Instances have a __dict__ and weak
// references, as instances of a class statement do.
#pragma once

#include "runtime/globals.hpp"
#include "runtime/state.hpp"
#include "runtime/python.hpp"

#include <atomic>

namespace qz::rt {

struct SessionLock;

// What a session's own library calls reported done, recorded by the call's
// caller as soon as the call returns, before anything can raise: what Close
// and the finaliser still have to hand back. Nothing undoes a record.
struct SessionHoldings {
    // A ZAD_Connect reported success; its ZAD_Disconnect did.
    bool connected;
    bool disconnected;
    // A ZAD_GetConfiguration reported success, with this count; the list it
    // made was freed.
    bool list_made;
    bool list_freed;
    size_t list_count;
    // How often a free of the list was put to the library, whatever it
    // reported.
    uint64_t list_frees_tried;
    // How often Close took the session lock: an open that finds it changed
    // since it began was closed meanwhile. Kept when an open starts the
    // record afresh.
    uint64_t closes;

    // The connection is made and not handed back: the session's calls may
    // use it, with its name buffers and its list.
    bool holds_connection() const { return connected && !disconnected; }
    // The list the connection came with is still to be handed back.
    bool list_owed() const { return connected && list_made && !list_freed; }
};

// Reads `key` of `self`; a null result leaves the lookup's error set, which
// spares a C++ throw for a name that is simply missing (hasattr and the
// like ask for those routinely).
using RoutedGet = py::object (*)(py::handle self, py::handle key);
// Writes `value` to `key` of `self`; a null `value` deletes.
using RoutedSet = void (*)(py::handle self, py::handle key, py::handle value);

// Counts an attribute write or deletion of a routed instance.
void count_routed_write(PyObject* self);
// The count of writes and deletions through the routing of a routed
// instance, or null for another object; a thread may watch it without
// the GIL while it holds a reference to the instance.
const std::atomic<uint64_t>* routed_writes(PyObject* self);

// A claim on a routed instance that one caller at a time holds: true when
// taken, false when another holds it; the GIL makes the test and the taking
// one step. Other objects cannot be claimed and always give true.
bool claim_routed(PyObject* self);
void release_routed(PyObject* self);
// The holder may hand a part of its claim on to a thread it starts, which
// takes it up (true when one was handed) and gives it back when it is done;
// the instance stays claimed until the holder and that thread have both
// given theirs back. A handed part that no thread took can be dropped.
void hand_claim(PyObject* self);
bool take_handed_claim(PyObject* self);
void release_worker_claim(PyObject* self);
void drop_handed_claim(PyObject* self);
// Whether the claim is only a handed part that no thread took up.
bool only_handed_claim(PyObject* self);

namespace detail {
py::object make_routed_class(py::handle module, const char* name, getattrofunc get,
                             setattrofunc set, const Members& members);

template <RoutedGet Get> PyObject* routed_getattro(PyObject* self, PyObject* key) {
    try {
        return Get(self, key).release().ptr();
    } catch (...) {
        rt::rethrow_if_unwinding();
        set_error_from_current_exception();
        return nullptr;
    }
}

template <RoutedSet Set> int routed_setattro(PyObject* self, PyObject* key, PyObject* value) {
    count_routed_write(self);
    try {
        Set(self, key, value);
        return 0;
    } catch (...) {
        rt::rethrow_if_unwinding();
        set_error_from_current_exception();
        return -1;
    }
}
} // namespace detail

// `class name(object)` with `members` (functions, in class-body order; the
// routing's __getattribute__, __setattr__ and __delattr__ take the places
// given to them by the names with a None value), created in `module`.
template <RoutedGet Get, RoutedSet Set>
py::object make_routed_class(py::handle module, const char* name, const Members& members) {
    return detail::make_routed_class(module, name, detail::routed_getattro<Get>,
                                     detail::routed_setattro<Set>, members);
}

// Whether instances of `type` are routed by `Get`.
template <RoutedGet Get> bool routed_by(PyTypeObject* type) {
    return type->tp_getattro == detail::routed_getattro<Get>;
}

// Whether instances of `type` are routed by `Get` and `Set` alike.
template <RoutedGet Get, RoutedSet Set> bool routes_by(PyTypeObject* type) {
    return type->tp_getattro == detail::routed_getattro<Get> &&
           type->tp_setattro == detail::routed_setattro<Set>;
}

// One attribute value kept in a routed instance, good while the instance
// dict, the module globals and the class are as they were when it was kept.
struct KeptBasis {
    Stamp globals;
    unsigned int type_tag;
};
py::object kept_attribute(py::handle self, const KeptBasis& now);
void keep_attribute(py::handle self, py::handle value, const KeptBasis& basis);
// The lease of the memory a routed instance's record lies in (borrowed;
// null when it has none or is no routed instance).
PyObject* routed_lease(PyObject* self);
// Gives a routed instance `lease` (a lease or null); other objects are left
// alone.
void set_routed_lease(PyObject* self, PyObject* lease);
// The session lock of a routed instance, made at the first call (null for
// other objects; MemoryError when none can be made).
SessionLock* routed_session_lock(PyObject* self);
// The place of a routed instance in its module's chain of sessions that
// connected (null for other objects), and the instance at such a place.
WatchLink* routed_watch_link(PyObject* self);
PyObject* routed_of_link(WatchLink* link);

// The holdings record of a routed instance (null for other objects).
SessionHoldings* routed_holdings(PyObject* self);
// What a layer keeps with a routed instance out of Python's sight
// (borrowed; null when nothing or no routed instance), and its setter, which
// leaves other objects alone.
PyObject* routed_hidden(PyObject* self);
void set_routed_hidden(PyObject* self, PyObject* value);
// The instance dict of a routed instance (borrowed; may be null).
PyObject* routed_dict(py::handle self);

} // namespace qz::rt
