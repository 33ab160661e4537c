// The record wrapper: a live Python object over one C record whose fields
// and aliases are attributes. Every attribute access of a wrapper, and so of
// every session, goes through its routing, so the class carries the routing
// as C-level slots: subclasses made by `type` inherit them directly, where
// a Python-level __getattribute__ would be called through the generic hook.
#include "marshal/access.hpp"
#include "marshal/layer.hpp"
#include "runtime/globals.hpp"
#include "marshal/wrappers.hpp"

#include <array>
#include <cstddef>

#if PY_VERSION_HEX >= 0x030C0000
#define QZ_T_PYSSIZET Py_T_PYSSIZET
#define QZ_READONLY Py_READONLY
#else
#include <structmember.h>
#define QZ_T_PYSSIZET T_PYSSIZET
#define QZ_READONLY READONLY
#endif

namespace qz::marshal {
namespace {

struct WrapperObject {
    PyObject_HEAD PyObject* dict;
    PyObject* weakrefs;
    // The last `_ffi_struct` the routing gave, with what that rests on: the
    // instance dict it came from, that dict's stamp, the module's globals
    // stamp (which names the accessor class) and the class's version tag
    // (no class attribute of that name).
    PyObject* record;
    PyObject* record_dict;
    uint64_t record_dict_stamp;
    rt::Stamp record_globals_stamp;
    unsigned int record_type_tag;
};

// The wrapper's module, found from the class of the object at hand.
struct Context {
    rt::Frame frame;

    static Context of(PyObject* self) {
        PyObject* module = PyType_GetModuleByDef(Py_TYPE(self), &rt::main_module_def);
        if (!module) {
            throw py::error_already_set();
        }
        return {rt::Frame(PyModule_GetDict(module), &rt::state_of(module), nullptr)};
    }

    // An accessor is an instance of `_ffi_struct_member` (the class the
    // global names now) or of a subclass of it.
    bool is_accessor(py::handle attr) const {
        return is_instance(frame, attr, frame.global("_ffi_struct_member"_n));
    }
};

// The refusal texts name the attribute and the object's string form.
[[noreturn]] void refuse(const rt::Name& text, py::handle key, py::handle self) {
    py::object message = rt::call_method(py::handle(text), "format"_n, key, self);
    rt::raise(py::handle(PyExc_AttributeError), message);
}

PyObject* wrapper_getattro(PyObject* self, PyObject* key) {
    PyObject* found = PyObject_GenericGetAttr(self, key);
    if (!found) {
        return nullptr;
    }
    auto attr = py::reinterpret_steal<py::object>(found);
    try {
        Context context = Context::of(self);
        if (!context.is_accessor(attr)) {
            return attr.release().ptr();
        }
        try {
            if (py::object name = own_method_actualname(context.frame, attr, "__get__"_n)) {
                return read_field(context.frame, attr, name, self).release().ptr();
            }
            return rt::call_method(attr, "__get__"_n, self).release().ptr();
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_AttributeError)) {
                throw;
            }
            rt::Handling handling(error);
            refuse("Property '{}' on object {} does not allow read access"_n, key, self);
        }
    } catch (...) {
        rt::set_error_from_current_exception();
        return nullptr;
    }
}

int delete_attribute(PyObject* self, PyObject* key) {
    PyObject* found = PyObject_GenericGetAttr(self, key);
    if (!found) {
        return -1;
    }
    auto attr = py::reinterpret_steal<py::object>(found);
    if (Context::of(self).is_accessor(attr)) {
        refuse("Property '{}' on object {} does not allow deletion"_n, key, self);
    }
    return PyObject_GenericSetAttr(self, key, nullptr);
}

int wrapper_setattro(PyObject* self, PyObject* key, PyObject* value) {
    try {
        if (!value) {
            return delete_attribute(self, key);
        }
        PyObject* found = PyObject_GenericGetAttr(self, key);
        if (!found) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return -1;
            }
            PyErr_Clear();
            return PyObject_GenericSetAttr(self, key, value);
        }
        auto attr = py::reinterpret_steal<py::object>(found);
        Context context = Context::of(self);
        if (!context.is_accessor(attr)) {
            return PyObject_GenericSetAttr(self, key, value);
        }
        try {
            if (py::object name = own_method_actualname(context.frame, attr, "__set__"_n)) {
                write_field(context.frame, attr, name, self, value);
            } else {
                rt::call_method(attr, "__set__"_n, self, py::handle(value));
            }
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_AttributeError)) {
                throw;
            }
            rt::Handling handling(error);
            refuse("Property '{}' on object {} does not allow write access"_n, key, self);
        }
        return 0;
    } catch (...) {
        rt::set_error_from_current_exception();
        return -1;
    }
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* wrapper = reinterpret_cast<WrapperObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(wrapper->dict);
    Py_VISIT(wrapper->record);
    Py_VISIT(wrapper->record_dict);
    return 0;
}

int wrapper_clear(PyObject* self) {
    auto* wrapper = reinterpret_cast<WrapperObject*>(self);
    Py_CLEAR(wrapper->dict);
    Py_CLEAR(wrapper->record);
    Py_CLEAR(wrapper->record_dict);
    return 0;
}

void wrapper_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<WrapperObject*>(self)->weakrefs) {
        PyObject_ClearWeakRefs(self);
    }
    wrapper_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* get_weakref(PyObject* self, void*) {
    PyObject* refs = reinterpret_cast<WrapperObject*>(self)->weakrefs;
    return Py_NewRef(refs ? refs : Py_None);
}

PyGetSetDef wrapper_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__weakref__", get_weakref, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef wrapper_members[] = {
    {"__dictoffset__", QZ_T_PYSSIZET, offsetof(WrapperObject, dict), QZ_READONLY, nullptr},
    {"__weaklistoffset__", QZ_T_PYSSIZET, offsetof(WrapperObject, weakrefs), QZ_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot wrapper_slots[] = {
    {Py_tp_getattro, reinterpret_cast<void*>(wrapper_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(wrapper_setattro)},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
    {Py_tp_getset, wrapper_getset},
    {Py_tp_members, wrapper_members},
    {0, nullptr},
};

PyType_Spec wrapper_spec = {
    "qelt_zad.lib.qelt_zad_wrapper._ffi_struct_wrap",
    sizeof(WrapperObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    wrapper_slots,
};

// `hasattr(self, key)`: only an AttributeError means no.
bool has_attribute(py::handle self, py::handle key) {
    PyObject* value = PyObject_GetAttr(self.ptr(), key.ptr());
    if (value) {
        Py_DECREF(value);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    return false;
}

// A new accessor under `key`, in place of whatever was there.
void install_accessor(const rt::Frame& f, py::handle self, py::handle key, py::handle actualname) {
    if (has_attribute(self, key)) {
        py::object dict = rt::getattr(self, "__dict__"_n);
        if (PyObject_DelItem(dict.ptr(), key.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    py::object accessor = rt::call(f.global("_ffi_struct_member"_n), actualname);
    if (PyObject_SetAttr(self.ptr(), key.ptr(), accessor.ptr()) < 0) {
        throw py::error_already_set();
    }
}

py::object init(const Call<"self", "ffi_struct", "name_map">& f) {
    py::handle self = f.arg<"self">();
    if (PyObject_SetAttr(self.ptr(), "_ffi_struct"_n.str, f.arg<"ffi_struct">().ptr()) < 0) {
        throw py::error_already_set();
    }
    py::object tp = layer_typeof(f, record_of(f, self));
    if (ctype_attr(f, tp, "kind"_n).equal(py::handle("pointer"_n))) {
        py::object target = record_of(f, self)[py::int_(0)];
        tp = layer_typeof(f, target);
    }
    if (!ctype_attr(f, tp, "kind"_n).equal(py::handle("struct"_n))) {
        return py::none();
    }
    for (py::handle field : rt::getattr(tp, "fields"_n)) {
        auto pair = rt::unpack(field, 2);
        install_accessor(f, self, pair[0], pair[0]);
    }
    for (py::handle entry : rt::call_method(f.arg<"name_map">(), "items"_n)) {
        auto pair = rt::unpack(entry, 2);
        install_accessor(f, self, pair[0], pair[1]);
    }
    return py::none();
}

// Builtin values with no `_to_python` (their classes take no attributes).
bool has_no_to_python(py::handle value) {
    PyObject* v = value.ptr();
    return PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) ||
           PyBytes_CheckExact(v) || PyBool_Check(v) || v == Py_None || PyList_CheckExact(v) ||
           PyTuple_CheckExact(v) || PyDict_CheckExact(v);
}

py::object to_python(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    py::dict result;
    py::object dict = rt::getattr(self, "__dict__"_n);
    for (py::handle entry : rt::call_method(dict, "items"_n)) {
        auto pair = rt::unpack(entry, 2);
        const py::object& key = pair[0];
        const py::object& value = pair[1];
        if (rt::truthy(rt::call_method(key, "startswith"_n, py::str("_")))) {
            continue;
        }
        if (has_no_to_python(value)) {
            result[key] = value;
            continue;
        }
        try {
            if (py::object name = own_method_actualname(f, value, "_to_python"_n)) {
                result[key] = plain_field(f, value, name, self);
            } else {
                result[key] = rt::call_method(value, "_to_python"_n, self);
            }
        } catch (py::error_already_set&) {
            result[key] = value;
        }
    }
    return result;
}

py::object str_method(const Call<"self">& f) {
    return py::str(rt::call_method(f.arg<"self">(), "_to_python"_n));
}

py::object repr_method(const Call<"self">& f) {
    return py::str(f.arg<"self">());
}

// The class dictionary in the order a class statement gives it.
void order_class_dict(py::handle cls) {
#if PY_VERSION_HEX >= 0x030C0000
    auto dict =
        py::reinterpret_steal<py::dict>(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.ptr())));
#else
    auto dict =
        py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict);
#endif
    const std::array order = {"__module__",  "__init__",    "__getattribute__", "__setattr__",
                              "__delattr__", "__str__",     "__repr__",         "_to_python",
                              "__dict__",    "__weakref__", "__doc__"};
    py::dict before = dict.attr("copy")();
    dict.clear();
    for (const char* name : order) {
        if (before.contains(name)) {
            dict[name] = before[name];
        }
    }
    for (auto item : before) {
        if (!dict.contains(item.first)) {
            dict[item.first] = item.second;
        }
    }
    PyType_Modified(reinterpret_cast<PyTypeObject*>(cls.ptr()));
}

// Whether no class in the MRO of `type` has `name` in its dict.
bool no_class_attribute(PyTypeObject* type, const rt::Name& name) {
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        auto dict = py::reinterpret_steal<py::object>(PyType_GetDict(base));
#else
        auto dict = py::reinterpret_borrow<py::object>(base->tp_dict);
#endif
        if (!dict) {
            return false;
        }
        int found = PyDict_Contains(dict.ptr(), name.str);
        if (found != 0) {
            if (found < 0) {
                throw py::error_already_set();
            }
            return false;
        }
    }
    return true;
}

} // namespace

py::object record_of(const rt::Frame& f, py::handle aninstance) {
    PyTypeObject* type = Py_TYPE(aninstance.ptr());
    rt::GlobalCache* globals = f.state().globals;
    PyObject* module = type->tp_getattro == wrapper_getattro && globals
                           ? PyType_GetModuleByDef(type, &rt::main_module_def)
                           : nullptr;
    // Another module's wrapper routes with that module's globals.
    if (!module || &rt::state_of(module) != &f.state()) {
        PyErr_Clear();
        return rt::getattr(aninstance, "_ffi_struct"_n);
    }
    auto* wrapper = reinterpret_cast<WrapperObject*>(aninstance.ptr());
    // The routing's answer for the same dict, globals and class is the same.
    unsigned int tag = type->tp_version_tag;
    if (wrapper->record && wrapper->dict == wrapper->record_dict && tag != 0 &&
        tag == wrapper->record_type_tag &&
        rt::dict_stamp(wrapper->dict) == wrapper->record_dict_stamp &&
        globals->stamp() == wrapper->record_globals_stamp) {
        return py::reinterpret_borrow<py::object>(wrapper->record);
    }
    rt::Stamp globals_stamp = globals->stamp();
    py::object record = rt::getattr(aninstance, "_ffi_struct"_n);
    PyObject* dict = wrapper->dict;
    // Kept only when it is the dict's own entry, found with no class
    // attribute in the way.
    if (dict && PyDict_GetItemWithError(dict, "_ffi_struct"_n.str) == record.ptr() &&
        type->tp_version_tag != 0 && no_class_attribute(type, "_ffi_struct"_n)) {
        rt::watch_dict(dict);
        Py_XSETREF(wrapper->record, Py_NewRef(record.ptr()));
        Py_XSETREF(wrapper->record_dict, Py_NewRef(dict));
        wrapper->record_dict_stamp = rt::dict_stamp(dict);
        wrapper->record_globals_stamp = globals_stamp;
        wrapper->record_type_tag = type->tp_version_tag;
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return record;
}

void define_record_wrapper(py::handle module) {
    auto cls = py::reinterpret_steal<py::object>(
        PyType_FromModuleAndSpec(module.ptr(), &wrapper_spec, nullptr));
    if (!cls) {
        throw py::error_already_set();
    }
    // Defaults bound now: one dict for every call that omits the name map.
    cls.attr("__init__") = rt::make_function<init>(module, "__init__", "_ffi_struct_wrap.__init__",
                                                   py::make_tuple(py::dict()));
    cls.attr("__str__") =
        rt::make_function<str_method>(module, "__str__", "_ffi_struct_wrap.__str__");
    cls.attr("__repr__") =
        rt::make_function<repr_method>(module, "__repr__", "_ffi_struct_wrap.__repr__");
    cls.attr("_to_python") =
        rt::make_function<to_python>(module, "_to_python", "_ffi_struct_wrap._to_python");
    order_class_dict(cls);
    rt::bind(module, "_ffi_struct_wrap", cls);
    rt::state_of(module.ptr()).wrapper_type = cls.release().ptr();
}

} // namespace qz::marshal
