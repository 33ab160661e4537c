/*
 * Builds a heap type whose attribute reads and writes run C++ routing, and gives each instance a
 * fixed C struct holding what the session code needs out of Python's sight. The accessors below
 * first ask has_routed_layout whether an object really starts with that struct, and answer null,
 * false or a no-op for others; claim_routed answers true instead. count_routed_write, routed_dict,
 * kept_attribute and keep_attribute skip that test, so their callers must pass a routed instance.
 * Claims, references and the lock pointer rely on the GIL; the write counter is atomic because it
 * is read without it. Everything an instance gathers is given back in routed_dealloc.
 */
#include "runtime/routed_class.hpp"
#include "runtime/connections.hpp"
#include "runtime/members.hpp"
#include "runtime/session_lock.hpp"
#include "runtime/slotted_class.hpp"

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace qz::rt {
namespace {

struct RoutedObject {
    PyObject_HEAD PyObject* dict;
    PyObject* weakrefs;
    // The kept attribute value, the dict it came from and that dict's stamp.
    PyObject* kept;
    // A strong reference, so that the address cannot be reused by a new dict while kept_attribute
    // still compares against it.
    PyObject* kept_dict;
    uint64_t kept_dict_stamp;
    KeptBasis kept_basis;
    // The lease of the memory the instance's record lies in, or null.
    PyObject* lease;
    // What a layer keeps with the instance out of Python's sight, or null.
    PyObject* hidden;
    // Attribute writes through the routing so far, read without the GIL.
    std::atomic<uint64_t> writes;
    // The parts of the one-call claim held now (ClaimPart bits); taken and
    // given back with the GIL held (see claim_routed).
    unsigned char claim;
    // The session lock, made at its first use.
    SessionLock* session_lock;
    // Zero-filled with the instance, as every field.
    SessionHoldings holdings;
    // Its place in its module's chain of sessions that connected; kept until
    // deallocation, so that a session the collector is finalising still
    // counts.
    WatchLink watch;
};

// Separate bits, so that caller and thread may finish in either order. A full course is 1
// (claimed), 3 (handed), 5 (taken up), 4 (caller done), 0 (free).
enum ClaimPart : unsigned char { caller_part = 1, handed_part = 2, worker_part = 4 };

RoutedObject* as_routed(PyObject* self) {
    return reinterpret_cast<RoutedObject*>(self);
}

// Instances of a heap type own a reference to their type, so the type is visited too; without it
// the collector could not free a cycle through the class.
int routed_traverse(PyObject* self, visitproc visit, void* arg) {
    RoutedObject* obj = as_routed(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(obj->dict);
    Py_VISIT(obj->kept);
    Py_VISIT(obj->kept_dict);
    Py_VISIT(obj->lease);
    Py_VISIT(obj->hidden);
    return 0;
}

// May run while the instance is still reachable, and again from routed_dealloc: each field is null
// before its reference is dropped, so a second pass does nothing. The lock and the chain link stay
// until deallocation.
int routed_clear(PyObject* self) {
    RoutedObject* obj = as_routed(self);
    Py_CLEAR(obj->dict);
    Py_CLEAR(obj->kept);
    Py_CLEAR(obj->kept_dict);
    Py_CLEAR(obj->lease);
    Py_CLEAR(obj->hidden);
    return 0;
}

// Untracking comes first so that a collection started by the drops below does not traverse a
// half-emptied instance. The type is read before the memory is freed and released last; for a
// subclass instance it is the subclass.
void routed_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_routed(self)->weakrefs) {
        PyObject_ClearWeakRefs(self);
    }
    routed_clear(self);
    unlink_watch(&as_routed(self)->watch);
    free_session_lock(as_routed(self)->session_lock);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* get_weakref(PyObject* self, void*) {
    PyObject* refs = as_routed(self)->weakrefs;
    return Py_NewRef(refs ? refs : Py_None);
}

PyGetSetDef routed_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__weakref__", get_weakref, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Type creation reads these two names to learn where the dict and weak reference list lie; the
// generic __dict__ getter and setter above find the dict through that offset.
PyMemberDef routed_members[] = {
    {"__dictoffset__", QZ_T_PYSSIZET, offsetof(RoutedObject, dict), QZ_READONLY, nullptr},
    {"__weaklistoffset__", QZ_T_PYSSIZET, offsetof(RoutedObject, weakrefs), QZ_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

} // namespace

namespace detail {

py::object make_routed_class(py::handle module, const char* name, getattrofunc get,
                             setattrofunc set, const Members& members) {
    // Type creation takes the text before the last dot as __module__: module "a.b" and name "C"
    // give "a.b.C".
    std::string spec_name =
        py::str(PyModule_GetNameObject(module.ptr())).cast<std::string>() + "." + name;
    PyType_Slot slots[] = {
        {Py_tp_getattro, reinterpret_cast<void*>(get)},
        {Py_tp_setattro, reinterpret_cast<void*>(set)},
        {Py_tp_traverse, reinterpret_cast<void*>(routed_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(routed_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(routed_dealloc)},
        {Py_tp_getset, routed_getset},
        {Py_tp_members, routed_members},
        {0, nullptr},
    };
    PyType_Spec spec = {spec_name.c_str(), sizeof(RoutedObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    auto cls =
        py::reinterpret_steal<py::object>(PyType_FromModuleAndSpec(module.ptr(), &spec, nullptr));
    if (!cls) {
        throw py::error_already_set();
    }
    use_bare_type_name(cls);
    for (const auto& [member, value] : members) {
        // A None value only marks a place in the order. Assigning it would overwrite the wrapper
        // made for the slot and detach the C++ routing from the class.
        if (!value.is_none()) {
            cls.attr(member) = value;
        }
    }
    order_class_dict(cls, members, {"__dict__", "__weakref__"});
    return cls;
}

} // namespace detail

// Instances of subclasses made by `type` keep the routed layout; their
// deallocator is the interpreter's, which ends in ours.
bool has_routed_layout(PyTypeObject* type) {
    // A subclass has the interpreter's deallocator, so the walk goes on to its base: for
    // B(A(Routed)) the third type matches. For an unrelated type it ends after object, whose base
    // is null.
    for (; type; type = type->tp_base) {
        if (type->tp_dealloc == routed_dealloc) {
            return true;
        }
    }
    return false;
}

PyObject* routed_lease(PyObject* self) {
    return has_routed_layout(Py_TYPE(self)) ? as_routed(self)->lease : nullptr;
}

SessionLock* routed_session_lock(PyObject* self) {
    if (!has_routed_layout(Py_TYPE(self))) {
        return nullptr;
    }
    RoutedObject* obj = as_routed(self);
    // Made once and then kept, so the pointer stays good for as long as the instance lives.
    if (!obj->session_lock) {
        obj->session_lock = new_session_lock();
    }
    return obj->session_lock;
}

WatchLink* routed_watch_link(PyObject* self) {
    return has_routed_layout(Py_TYPE(self)) ? &as_routed(self)->watch : nullptr;
}

// Steps back from the embedded link to the start of its instance: a link at address 5200 with an
// offset of 200 gives 5000. Valid only for links that lie inside a RoutedObject.
PyObject* routed_of_link(WatchLink* link) {
    return reinterpret_cast<PyObject*>(reinterpret_cast<char*>(link) -
                                       offsetof(RoutedObject, watch));
}

SessionHoldings* routed_holdings(PyObject* self) {
    return has_routed_layout(Py_TYPE(self)) ? &as_routed(self)->holdings : nullptr;
}

const std::atomic<uint64_t>* routed_writes(PyObject* self) {
    return has_routed_layout(Py_TYPE(self)) ? &as_routed(self)->writes : nullptr;
}

bool claim_routed(PyObject* self) {
    if (!has_routed_layout(Py_TYPE(self))) {
        return true;
    }
    RoutedObject* obj = as_routed(self);
    // Any remaining bit refuses the claim, also when the caller has released its part but a thread
    // still works.
    if (obj->claim) {
        return false;
    }
    obj->claim = caller_part;
    return true;
}

void release_routed(PyObject* self) {
    if (has_routed_layout(Py_TYPE(self))) {
        as_routed(self)->claim &= ~caller_part;
    }
}

void hand_claim(PyObject* self) {
    if (has_routed_layout(Py_TYPE(self))) {
        as_routed(self)->claim |= handed_part;
    }
}

bool take_handed_claim(PyObject* self) {
    if (!has_routed_layout(Py_TYPE(self))) {
        return false;
    }
    RoutedObject* obj = as_routed(self);
    if (!(obj->claim & handed_part)) {
        return false;
    }
    // One assignment swaps the bits, so the claim does not pass through 0: 3 becomes 5, or 2
    // becomes 4 where the caller has already released.
    obj->claim = (obj->claim & ~handed_part) | worker_part;
    return true;
}

void release_worker_claim(PyObject* self) {
    if (has_routed_layout(Py_TYPE(self))) {
        as_routed(self)->claim &= ~worker_part;
    }
}

void drop_handed_claim(PyObject* self) {
    if (has_routed_layout(Py_TYPE(self))) {
        as_routed(self)->claim &= ~handed_part;
    }
}

bool only_handed_claim(PyObject* self) {
    // An exact comparison: 2 gives true, while 3 (caller still holds) and 6 (another thread's part
    // too) give false.
    return has_routed_layout(Py_TYPE(self)) && as_routed(self)->claim == handed_part;
}

// routed_setattro calls this before the write, so failed writes count as well. The release order
// lets a reader that loads with acquire see what came before the count.
void count_routed_write(PyObject* self) {
    as_routed(self)->writes.fetch_add(1, std::memory_order_release);
}

void set_routed_lease(PyObject* self, PyObject* lease) {
    if (has_routed_layout(Py_TYPE(self))) {
        // The new lease is stored before the old one is dropped, so code run by that drop finds
        // the new one in place.
        Py_XSETREF(as_routed(self)->lease, Py_XNewRef(lease));
    }
}

PyObject* routed_hidden(PyObject* self) {
    return has_routed_layout(Py_TYPE(self)) ? as_routed(self)->hidden : nullptr;
}

void set_routed_hidden(PyObject* self, PyObject* value) {
    if (has_routed_layout(Py_TYPE(self))) {
        Py_XSETREF(as_routed(self)->hidden, Py_XNewRef(value));
    }
}

PyObject* routed_dict(py::handle self) {
    return as_routed(self.ptr())->dict;
}

py::object kept_attribute(py::handle self, const KeptBasis& now) {
    RoutedObject* obj = as_routed(self.ptr());
    // Identity is tested before the stamp, so a replaced dict misses without its stamp being read.
    // A type tag of 0 never matches. A miss returns a null object and leaves the kept value where
    // it is.
    if (obj->kept && obj->dict == obj->kept_dict && now.type_tag != 0 &&
        now.type_tag == obj->kept_basis.type_tag && now.globals == obj->kept_basis.globals &&
        dict_stamp(obj->dict) == obj->kept_dict_stamp) {
        return py::reinterpret_borrow<py::object>(obj->kept);
    }
    return {};
}

// The instance dict must exist, since a reference to it is taken. The basis is the caller's and is
// stored unchecked; one with type tag 0 is kept but never found again.
void keep_attribute(py::handle self, py::handle value, const KeptBasis& basis) {
    RoutedObject* obj = as_routed(self.ptr());
    watch_dict(obj->dict);
    Py_XSETREF(obj->kept, Py_NewRef(value.ptr()));
    Py_XSETREF(obj->kept_dict, Py_NewRef(obj->dict));
    obj->kept_dict_stamp = dict_stamp(obj->dict);
    obj->kept_basis = basis;
}

} // namespace qz::rt
