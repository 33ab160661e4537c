/*
 * Builds Python heap types whose instances hold a lease pointer followed by a run of object slots,
 * and supplies the garbage-collection and deallocation handlers for that layout.
 * make_slotted_class lays out the slots, creates the type, shortens its C-level name, sets the
 * members and then reorders the class dictionary. The handlers and the lease accessors find the
 * layout again from an instance by walking its type's bases, so instances of subclasses work too.
 */
#include "runtime/slotted_class.hpp"
#include "runtime/members.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace qz::rt {
namespace {

struct SlottedObject {
    PyObject_HEAD PyObject* lease;
    // Declared with one element, but the real length follows from the type's tp_basicsize; see
    // slots_of.
    PyObject* slots[1];
};

SlottedObject* as_slotted(PyObject* self) {
    return reinterpret_cast<SlottedObject*>(self);
}

// The number of slots of the class that made the layout.
Py_ssize_t slots_of(PyObject* self);

int slotted_traverse(PyObject* self, visitproc visit, void* arg);
int slotted_clear(PyObject* self);
void slotted_dealloc(PyObject* self);

// Recognises the layout by its deallocator. A subclass from a class statement has a deallocator of
// its own, so the walk passes it and stops at the base that made the layout; null means the object
// has no such layout.
PyTypeObject* layout_type(PyTypeObject* type) {
    for (; type; type = type->tp_base) {
        if (type->tp_dealloc == slotted_dealloc) {
            return type;
        }
    }
    return nullptr;
}

// Measures the layout's own type, as a subclass may be larger. With 8-byte pointers and slots
// starting at offset 24, a basic size of 40 gives (40 - 24) / 8 = 2.
Py_ssize_t slots_of(PyObject* self) {
    PyTypeObject* type = layout_type(Py_TYPE(self));
    return (type->tp_basicsize - static_cast<Py_ssize_t>(offsetof(SlottedObject, slots))) /
           static_cast<Py_ssize_t>(sizeof(PyObject*));
}

int slotted_traverse(PyObject* self, visitproc visit, void* arg) {
    SlottedObject* obj = as_slotted(self);
    // An instance of a heap type owns a reference to its type, so the collector must see it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(obj->lease);
    for (Py_ssize_t i = 0, n = slots_of(self); i < n; ++i) {
        Py_VISIT(obj->slots[i]);
    }
    return 0;
}

int slotted_clear(PyObject* self) {
    SlottedObject* obj = as_slotted(self);
    Py_CLEAR(obj->lease);
    for (Py_ssize_t i = 0, n = slots_of(self); i < n; ++i) {
        Py_CLEAR(obj->slots[i]);
    }
    return 0;
}

void slotted_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked first, so that a collection set off by the clearing never traverses a
    // half-dismantled object.
    PyObject_GC_UnTrack(self);
    slotted_clear(self);
    type->tp_free(self);
    // The instance's reference to its type goes last, since tp_free is still reached through it.
    Py_DECREF(type);
}

} // namespace

void order_class_dict(py::handle cls, const Members& members,
                      std::initializer_list<const char*> trailing) {
#if PY_VERSION_HEX >= 0x030C0000
    auto dict =
        py::reinterpret_steal<py::dict>(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.ptr())));
#else
    auto dict =
        py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict);
#endif
    std::vector<std::string> order = {"__module__"};
    for (const auto& [name, value] : members) {
        order.emplace_back(name);
    }
    for (const char* name : trailing) {
        order.emplace_back(name);
    }
    order.emplace_back("__doc__");
    // The copy keeps every value alive while the dictionary is emptied and refilled.
    py::dict before = call_method(dict, "copy"_n);
    dict.clear();
    for (const std::string& name : order) {
        if (before.contains(name)) {
            dict[name.c_str()] = before[name.c_str()];
        }
    }
    for (auto item : before) {
        if (!dict.contains(item.first)) {
            dict[item.first] = item.second;
        }
    }
    // The dictionary was edited directly, so the type's cached lookups must be invalidated.
    PyType_Modified(reinterpret_cast<PyTypeObject*>(cls.ptr()));
}

void use_bare_type_name(py::handle cls) {
    auto* heap_type = reinterpret_cast<PyHeapTypeObject*>(cls.ptr());
    // The class's own `__name__` keeps the text alive, and assigning
    // `__name__` later repoints tp_name, as for a class `type` made.
    const char* bare = PyUnicode_AsUTF8(heap_type->ht_name);
    if (!bare) {
        throw py::error_already_set();
    }
    heap_type->ht_type.tp_name = bare;
}

py::object make_slotted_class(py::handle module, const char* name,
                              std::initializer_list<const char*> slots, const Members& members) {
    std::string spec_name =
        py::str(PyModule_GetNameObject(module.ptr())).cast<std::string>() + "." + name;
    std::vector<PyMemberDef> descriptors;
    Py_ssize_t offset = offsetof(SlottedObject, slots);
    for (const char* slot : slots) {
        descriptors.push_back({slot, QZ_T_OBJECT_EX, offset, 0, nullptr});
        offset += static_cast<Py_ssize_t>(sizeof(PyObject*));
    }
    descriptors.push_back({nullptr, 0, 0, 0, nullptr});
    PyType_Slot type_slots[] = {
        {Py_tp_traverse, reinterpret_cast<void*>(slotted_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(slotted_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(slotted_dealloc)},
        {Py_tp_members, descriptors.data()},
        {0, nullptr},
    };
    // The type copies the member table, so `descriptors` may go.
    PyType_Spec spec = {spec_name.c_str(), static_cast<int>(offset), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, type_slots};
    auto cls =
        py::reinterpret_steal<py::object>(PyType_FromModuleAndSpec(module.ptr(), &spec, nullptr));
    if (!cls) {
        throw py::error_already_set();
    }
    use_bare_type_name(cls);
    for (const auto& [member, value] : members) {
        cls.attr(member) = value;
    }
    // Members set after creation land behind the slot descriptors, hence the reordering.
    order_class_dict(cls, members, slots);
    return cls;
}

PyObject* slotted_lease(PyObject* self) {
    return layout_type(Py_TYPE(self)) ? as_slotted(self)->lease : nullptr;
}

void set_slotted_lease(PyObject* self, PyObject* lease) {
    if (layout_type(Py_TYPE(self))) {
        // The new lease is in place before the old one is released, as that release can run other
        // code.
        Py_XSETREF(as_slotted(self)->lease, Py_XNewRef(lease));
    }
}

} // namespace qz::rt
