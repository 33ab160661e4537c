#include "runtime/lease.hpp"

#include <string>

namespace qz::rt {
namespace {

struct LeaseObject {
    PyObject_HEAD bool released;
};

PyObject* lease_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self) {
        reinterpret_cast<LeaseObject*>(self)->released = false;
    }
    return self;
}

void lease_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

} // namespace

PyObject* create_lease_type(PyObject* module) {
    std::string name = std::string(PyModule_GetName(module)) + "._lease";
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(lease_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(lease_dealloc)},
        {0, nullptr},
    };
    // Holds no references, so the collector need not know it.
    PyType_Spec spec = {name.c_str(), sizeof(LeaseObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return PyType_FromModuleAndSpec(module, &spec, nullptr);
}

py::object new_lease(const ModuleState& state) {
    auto* type = reinterpret_cast<PyTypeObject*>(state.lease_type);
    PyObject* lease = lease_new(type, nullptr, nullptr);
    if (!lease) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(lease);
}

void release_lease(py::handle lease) {
    if (lease && !lease.is_none()) {
        reinterpret_cast<LeaseObject*>(lease.ptr())->released = true;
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
