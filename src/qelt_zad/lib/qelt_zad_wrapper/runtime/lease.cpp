#include "runtime/lease.hpp"

#include <string>

namespace qz::rt {
namespace {

struct LeaseObject {
    PyObject_HEAD bool released;
    uint64_t generation;
    PyObject* library;
};

LeaseObject* as_lease(PyObject* self) {
    return reinterpret_cast<LeaseObject*>(self);
}

PyObject* lease_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self) {
        as_lease(self)->released = false;
        as_lease(self)->generation = 0;
        as_lease(self)->library = nullptr;
    }
    return self;
}

int lease_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_lease(self)->library);
    return 0;
}

int lease_clear(PyObject* self) {
    Py_CLEAR(as_lease(self)->library);
    return 0;
}

void lease_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    lease_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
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

py::object new_lease(const ModuleState& state, uint64_t generation, py::handle library) {
    auto* type = reinterpret_cast<PyTypeObject*>(state.lease_type);
    PyObject* lease = lease_new(type, nullptr, nullptr);
    if (!lease) {
        throw py::error_already_set();
    }
    as_lease(lease)->generation = generation;
    as_lease(lease)->library = Py_XNewRef(library.ptr());
    return py::reinterpret_steal<py::object>(lease);
}

py::object renewed_lease(const ModuleState& state, PyObject* lease, py::handle library) {
    if (!lease) {
        return new_lease(state, state.library_generation, library);
    }
    // Held across the allocation, which may collect the lease's holder.
    auto held = py::reinterpret_borrow<py::object>(lease);
    auto kept = py::reinterpret_borrow<py::object>(as_lease(lease)->library);
    return new_lease(state, as_lease(lease)->generation, kept);
}

uint64_t lease_generation(PyObject* lease) {
    return as_lease(lease)->generation;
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
    return lease && reinterpret_cast<LeaseObject*>(lease)->released;
}

void raise_released() {
    PyErr_SetString(PyExc_ValueError,
                    "operation on a configuration record that Close() handed back to the "
                    "client library (released)");
    throw py::error_already_set();
}

} // namespace qz::rt
