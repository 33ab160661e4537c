#include "runtime/lease.hpp"

#include <string>

#include "runtime/python.hpp"

namespace qz::rt {
namespace {

// A copy of the library that nothing counts the endings of.
constexpr uint64_t never_ended = 0;

struct LeaseObject {
    PyObject_HEAD bool released;
    // The copy of the library, and how often it had really ended when the
    // memory was handed out.
    uintptr_t copy;
    uint64_t endings;
    // Where the copy's endings are counted now (the module's table, whose
    // entries stay in place while a lease lives, since the lease's type
    // keeps the module), compared at every check: memory of a copy that
    // ended since went with it.
    const uint64_t* endings_now;
    PyObject* library;
    PyObject* layer;
};

LeaseObject* as_lease(PyObject* self) {
    return reinterpret_cast<LeaseObject*>(self);
}

PyObject* lease_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self) {
        as_lease(self)->released = false;
        as_lease(self)->copy = 0;
        as_lease(self)->endings = 0;
        as_lease(self)->endings_now = &never_ended;
        as_lease(self)->library = nullptr;
        as_lease(self)->layer = nullptr;
    }
    return self;
}

int lease_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_lease(self)->library);
    Py_VISIT(as_lease(self)->layer);
    return 0;
}

int lease_clear(PyObject* self) {
    Py_CLEAR(as_lease(self)->library);
    Py_CLEAR(as_lease(self)->layer);
    return 0;
}

void lease_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    lease_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

uint64_t endings_of(const ModuleState& state, uintptr_t copy) {
    if (!state.library_endings) {
        return 0;
    }
    auto found = state.library_endings->find(copy);
    return found == state.library_endings->end() ? 0 : found->second;
}

// Where the endings of `copy` are counted, made at its first lease.
const uint64_t* endings_counter(const ModuleState& state, uintptr_t copy) {
    if (!state.library_endings) {
        return &never_ended;
    }
    return &(*state.library_endings)[copy];
}

py::object lease_over(const ModuleState& state, uintptr_t copy, uint64_t endings,
                      py::handle library, py::handle layer) {
    auto* type = reinterpret_cast<PyTypeObject*>(state.lease_type);
    const uint64_t* endings_now = endings_counter(state, copy);
    PyObject* lease = lease_new(type, nullptr, nullptr);
    if (!lease) {
        throw py::error_already_set();
    }
    as_lease(lease)->copy = copy;
    as_lease(lease)->endings = endings;
    as_lease(lease)->endings_now = endings_now;
    as_lease(lease)->library = Py_XNewRef(library.ptr());
    as_lease(lease)->layer = Py_XNewRef(layer.ptr());
    return py::reinterpret_steal<py::object>(lease);
}

py::object address_key(py::handle holder) {
    return owned(PyLong_FromVoidPtr(holder.ptr()));
}

} // namespace

PyObject* create_lease_type(PyObject* module) {
    std::string name = std::string(PyModule_GetName(module)) + "._lease";
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(lease_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(lease_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(lease_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(lease_clear)},
        {0, nullptr},
    };
    PyType_Spec spec = {
        name.c_str(), sizeof(LeaseObject), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC, slots};
    return PyType_FromModuleAndSpec(module, &spec, nullptr);
}

PyObject* create_kept_leases() {
    return PyDict_New();
}

py::object new_lease(const ModuleState& state, py::handle library, py::handle layer) {
    return lease_over(state, state.library_identity, endings_of(state, state.library_identity),
                      library, layer);
}

py::object renewed_lease(const ModuleState& state, PyObject* lease, py::handle library,
                         py::handle layer) {
    if (!lease) {
        return new_lease(state, library, layer);
    }
    // Held across the allocation, which may collect the lease's holder.
    auto held = py::reinterpret_borrow<py::object>(lease);
    auto kept_library = py::reinterpret_borrow<py::object>(as_lease(lease)->library);
    auto kept_layer = py::reinterpret_borrow<py::object>(as_lease(lease)->layer);
    return lease_over(state, as_lease(lease)->copy, as_lease(lease)->endings, kept_library,
                      kept_layer);
}

void release_lease(py::handle lease) {
    if (lease && !lease.is_none()) {
        reinterpret_cast<LeaseObject*>(lease.ptr())->released = true;
    }
}

void restore_lease(py::handle lease) {
    if (lease && !lease.is_none()) {
        reinterpret_cast<LeaseObject*>(lease.ptr())->released = false;
    }
}

bool lease_released(PyObject* lease) {
    if (!lease) {
        return false;
    }
    const LeaseObject* held = as_lease(lease);
    return held->released || *held->endings_now != held->endings;
}

ReturnPath return_path(const ModuleState& state, PyObject* lease) {
    if (!lease) {
        return state.library_initialised ? ReturnPath::bound : ReturnPath::none;
    }
    if (endings_of(state, as_lease(lease)->copy) != as_lease(lease)->endings) {
        return ReturnPath::none;
    }
    return as_lease(lease)->copy == state.library_identity ? ReturnPath::bound : ReturnPath::own;
}

py::object lease_library(PyObject* lease) {
    return py::reinterpret_borrow<py::object>(as_lease(lease)->library);
}

py::object lease_layer(PyObject* lease) {
    return py::reinterpret_borrow<py::object>(as_lease(lease)->layer);
}

// By the holder's address. The entry holds no reference to the holder, so
// that it takes no part in a reference cycle of the holder's and is still
// there when a cycle's finalisers run; it holds `cell` instead, which the
// holder keeps too. Should the holder go without dropping its entry, an
// object that later takes its address is taken for it only with the same
// cell: a copy of the holder, which hands back what the holder did not.
void keep_lease_for(const ModuleState& state, py::handle holder, py::handle cell,
                    py::handle lease) {
    if (!state.kept_leases) {
        return;
    }
    py::object key = address_key(holder);
    py::object entry = py::make_tuple(cell, lease);
    if (PyDict_SetItem(state.kept_leases, key.ptr(), entry.ptr()) < 0) {
        throw py::error_already_set();
    }
}

LeaseKeep::LeaseKeep(const ModuleState& state, py::handle holder, py::handle cell,
                     py::handle lease)
    : kept_leases_(state.kept_leases) {
    if (!kept_leases_) {
        return;
    }
    key_ = address_key(holder);
    entry_ = py::make_tuple(cell, lease);
    int present = PyDict_Contains(kept_leases_, key_.ptr());
    if (present < 0) {
        throw py::error_already_set();
    }
    if (!present) {
        // No cell is None: lease_kept_for finds nothing under this entry.
        py::object nothing = py::make_tuple(py::none(), py::none());
        if (PyDict_SetItem(kept_leases_, key_.ptr(), nothing.ptr()) < 0) {
            throw py::error_already_set();
        }
        placeholder_ = true;
    }
}

LeaseKeep::~LeaseKeep() {
    if (!placeholder_ || !gil_held()) {
        return;
    }
    // Replacing the entry allocates nothing: the key is there already.
    parked_if_ended([this] {
        PyObject* entry = PyDict_GetItemWithError(kept_leases_, key_.ptr());
        if (entry && PyTuple_GET_ITEM(entry, 0) == Py_None &&
            PyDict_DelItem(kept_leases_, key_.ptr()) < 0) {
            PyErr_Clear();
        }
    });
}

void LeaseKeep::keep() {
    if (!kept_leases_) {
        return;
    }
    // The key is there already: replacing its entry allocates nothing.
    if (PyDict_SetItem(kept_leases_, key_.ptr(), entry_.ptr()) < 0) {
        throw py::error_already_set();
    }
    placeholder_ = false;
}

py::object lease_kept_for(const ModuleState& state, py::handle holder, py::handle cell) {
    if (!state.kept_leases) {
        return py::none();
    }
    py::object key = address_key(holder);
    PyObject* entry = PyDict_GetItemWithError(state.kept_leases, key.ptr());
    if (!entry) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return py::none();
    }
    if (PyTuple_GET_ITEM(entry, 0) != cell.ptr()) {
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry, 1));
}

void forget_lease_for(const ModuleState& state, py::handle holder) {
    if (!state.kept_leases) {
        return;
    }
    py::object key = address_key(holder);
    if (PyDict_DelItem(state.kept_leases, key.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
    }
}

void set_released_error() {
    PyErr_SetString(PyExc_ValueError,
                    "operation on a configuration record that Close() handed back to the "
                    "client library (released)");
}

void raise_released() {
    set_released_error();
    throw py::error_already_set();
}

} // namespace qz::rt
