/*
 * Steps through a sequence over foreign memory by index, asking the owner's lease before each
 * read. The factory at the end fills in owner, sequence and a length fixed at creation; each step
 * then checks for the end, checks the lease, reads one item and moves on. Both objects are strong
 * references that the garbage collector can see, and they are dropped at exhaustion, by a
 * collection or at deallocation, whichever comes first.
 */
#include "runtime/leased_iterator.hpp"
#include "runtime/lease.hpp"
#include "runtime/slotted_class.hpp"

#include <string>

namespace qz::rt {
namespace {

struct LeasedIterator {
    PyObject_HEAD PyObject* owner;
    PyObject* sequence;
    Py_ssize_t next;
    Py_ssize_t length;
};

LeasedIterator* as_leased_iterator(PyObject* self) {
    return reinterpret_cast<LeasedIterator*>(self);
}

// Visits the type as well, since each instance of a heap type owns a reference to it.
int leased_iterator_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_leased_iterator(self)->owner);
    Py_VISIT(as_leased_iterator(self)->sequence);
    return 0;
}

int leased_iterator_clear(PyObject* self) {
    Py_CLEAR(as_leased_iterator(self)->owner);
    Py_CLEAR(as_leased_iterator(self)->sequence);
    return 0;
}

void leased_iterator_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked first, so that no collection started by the releases below traverses a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    leased_iterator_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* leased_iterator_next(PyObject* self) {
    LeasedIterator* it = as_leased_iterator(self);
    // Null without an error set ends the iteration. With length 2, indexes 0 and 1 are read and
    // the third call clears both references; later calls stop at the null sequence, before the
    // lease is asked, even if it has been released since.
    if (!it->sequence || it->next >= it->length) {
        leased_iterator_clear(self);
        return nullptr;
    }
    // The index is made before the lease is asked: from the answer to the
    // read nothing may run that could hand the memory back (Python code, a
    // collection that an allocation of a tracked object starts).
    PyObject* index = PyLong_FromSsize_t(it->next);
    if (!index) {
        return nullptr;
    }
    if (lease_released(slotted_lease(it->owner))) {
        Py_DECREF(index);
        set_released_error();
        return nullptr;
    }
    PyObject* item = PyObject_GetItem(it->sequence, index);
    Py_DECREF(index);
    if (item) {
        // Advances only on success, so a failed read is tried again at the same index.
        ++it->next;
    }
    return item;
}

} // namespace

PyObject* create_leased_iterator_type(PyObject* module) {
    std::string name = std::string(PyModule_GetName(module)) + "._leased_iterator";
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(leased_iterator_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(leased_iterator_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(leased_iterator_clear)},
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(leased_iterator_next)},
        {0, nullptr},
    };
    PyType_Spec spec = {
        name.c_str(), sizeof(LeasedIterator), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC, slots};
    return PyType_FromModuleAndSpec(module, &spec, nullptr);
}

py::object new_leased_iterator(const ModuleState& state, py::handle owner, py::handle sequence,
                               Py_ssize_t length) {
    auto* type = reinterpret_cast<PyTypeObject*>(state.leased_iterator_type);
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) {
        throw py::error_already_set();
    }
    LeasedIterator* it = as_leased_iterator(self);
    it->owner = Py_NewRef(owner.ptr());
    it->sequence = Py_NewRef(sequence.ptr());
    it->next = 0;
    it->length = length;
    return py::reinterpret_steal<py::object>(self);
}

} // namespace qz::rt
