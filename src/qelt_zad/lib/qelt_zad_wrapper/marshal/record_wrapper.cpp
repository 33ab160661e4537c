// The record wrapper: a live Python object over one C record whose fields
// and aliases are attributes. Every attribute access of a wrapper, and so of
// every session, goes through its routing, so the class carries the routing
// as C-level slots: subclasses made by `type` inherit them directly, where
// a Python-level __getattribute__ would be called through the generic hook.
#include "marshal/access.hpp"
#include "marshal/layer.hpp"
#include "marshal/wrappers.hpp"
#include "runtime/class_guard.hpp"
#include "runtime/lease.hpp"
#include "runtime/routed_class.hpp"

#include <utility>
#include <vector>

namespace qz::marshal {
namespace {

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

// The refusal of an accessor that raised AttributeError (`missing`, a new
// reference), raised while handling it. Made outside the C++ handler (see
// rt::Handling), and kept out of the routing's own frames.
[[noreturn]] void refuse_missing(PyObject* missing, const rt::Name& text, py::handle key,
                                 py::handle self) {
    rt::Kept<> error = py::reinterpret_steal<py::object>(missing);
    rt::Handling handling(error);
    refuse(text, key, self);
}

py::object routed_get(py::handle self, py::handle key) {
    auto attr = py::reinterpret_steal<py::object>(PyObject_GenericGetAttr(self.ptr(), key.ptr()));
    if (!attr) {
        return attr;
    }
    Context context = Context::of(self.ptr());
    if (!context.is_accessor(attr)) {
        return attr;
    }
    PyObject* missing;
    try {
        if (py::object name = own_method_actualname(context.frame, attr, "__get__"_n)) {
            return read_field(context.frame, attr, name, self);
        }
        return rt::call_method(attr, "__get__"_n, self);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_AttributeError)) {
            throw;
        }
        missing = error.value().inc_ref().ptr();
    }
    refuse_missing(missing, "Property '{}' on object {} does not allow read access"_n, key, self);
}

void generic_set(py::handle self, py::handle key, py::handle value) {
    if (PyObject_GenericSetAttr(self.ptr(), key.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

void routed_set(py::handle self, py::handle key, py::handle value) {
    if (!value) {
        // Deletion: a missing name raises the lookup's error unchanged.
        auto attr = rt::owned(PyObject_GenericGetAttr(self.ptr(), key.ptr()));
        if (Context::of(self.ptr()).is_accessor(attr)) {
            refuse("Property '{}' on object {} does not allow deletion"_n, key, self);
        }
        generic_set(self, key, value);
        return;
    }
    py::object attr = rt::owned_or_missing(PyObject_GenericGetAttr(self.ptr(), key.ptr()));
    if (!attr) {
        generic_set(self, key, value);
        return;
    }
    Context context = Context::of(self.ptr());
    if (!context.is_accessor(attr)) {
        generic_set(self, key, value);
        return;
    }
    PyObject* missing;
    try {
        bool bare = false;
        if (py::object name = own_method_actualname(context.frame, attr, "__set__"_n, &bare)) {
            write_field(context.frame, attr, name, self, value, bare);
        } else {
            rt::call_method(attr, "__set__"_n, self, value);
        }
        return;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_AttributeError)) {
            throw;
        }
        missing = error.value().inc_ref().ptr();
    }
    refuse_missing(missing, "Property '{}' on object {} does not allow write access"_n, key,
                   self);
}

// `hasattr(self, key)`: only an AttributeError means no.
bool has_attribute(py::handle self, py::handle key) {
    return bool(rt::owned_or_missing(PyObject_GetAttr(self.ptr(), key.ptr())));
}

// Whether looking `key` up on `self`, by the read routing or by the write
// routing's generic lookup, consults the instance dict alone: `self` is of
// the wrapper class as the module made it (no subclass, its own routing,
// nothing defined on the class since) and no class defines `key`.
bool dict_alone_answers(const rt::Frame& f, py::handle self, py::handle key) {
    rt::ClassGuard* guard = f.state().wrapper_guard;
    PyTypeObject* type = Py_TYPE(self.ptr());
    return guard && reinterpret_cast<PyObject*>(type) == guard->cls() &&
           rt::routes_by<routed_get, routed_set>(type) && guard->lacks(key.ptr());
}

// `setattr(self, key, value)` through the write routing where the routing
// surely finds nothing under `key`, so that the read of `key` would raise
// AttributeError and the write stores a plain entry: then stores it and
// gives true. Otherwise changes nothing and gives false.
// Building a wrapper asks this for every field it installs; raising and
// formatting those AttributeErrors cost more than the rest of the wrapper.
bool store_if_missing(const rt::Frame& f, py::handle self, py::handle key, py::handle value) {
    if (!dict_alone_answers(f, self, key)) {
        return false;
    }
    // Made here as the generic assignment would make it.
    py::object dict = rt::owned(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!PyDict_CheckExact(dict.ptr())) {
        return false;
    }
    // A lookup and a store rather than PyDict_SetDefault: 3.13.0's, when
    // the table fails to grow, reports success with MemoryError set and
    // counts an entry it never stored, so the dict's next growth reads past
    // its entries.
    int found = PyDict_Contains(dict.ptr(), key.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    if (found) {
        return false;
    }
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
    rt::count_routed_write(self.ptr());
    return true;
}

// A new accessor under `key`, in place of whatever was there.
void install_accessor(const rt::Frame& f, py::handle self, py::handle key, py::handle actualname) {
    // Made first where making it runs none of the caller's code, so that it
    // goes straight into place (instances of subclasses never do).
    rt::ClassGuard* guard = f.state().wrapper_guard;
    if (guard && reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())) == guard->cls()) {
        py::object accessor = new_plain_accessor(f, actualname);
        if (accessor && store_if_missing(f, self, key, accessor)) {
            return;
        }
    }
    if (has_attribute(self, key)) {
        py::object dict = rt::getattr(self, "__dict__"_n);
        if (PyObject_DelItem(dict.ptr(), key.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    // Made after the probe, which may run code that rebinds the class.
    py::object accessor = new_accessor(f, actualname);
    if (PyObject_SetAttr(self.ptr(), key.ptr(), accessor.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// `for k, v in mapping.items(): body(k, v)`. A dict's own items are walked
// directly, with the errors its iterator raises when the dict changes size
// meanwhile.
template <typename Body> void for_each_item(py::handle mapping, Body&& body) {
    if (!PyDict_CheckExact(mapping.ptr())) {
        for (py::handle entry : rt::call_method(mapping, "items"_n)) {
            auto pair = rt::unpack(entry, 2);
            body(pair[0], pair[1]);
        }
        return;
    }
    auto dict = py::reinterpret_borrow<py::object>(mapping);
    Py_ssize_t size = PyDict_GET_SIZE(dict.ptr());
    Py_ssize_t left = size;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (;;) {
        if (PyDict_GET_SIZE(dict.ptr()) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            throw py::error_already_set();
        }
        if (!PyDict_Next(dict.ptr(), &pos, &key, &value)) {
            return;
        }
        if (left-- == 0) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            throw py::error_already_set();
        }
        auto held_key = py::reinterpret_borrow<py::object>(key);
        auto held_value = py::reinterpret_borrow<py::object>(value);
        body(held_key, held_value);
    }
}

void initialise(const rt::Frame& f, py::handle self, py::handle ffi_struct, py::handle name_map) {
    py::object record;
    if (store_if_missing(f, self, "_ffi_struct"_n, ffi_struct)) {
        // The read routing gives the entry just stored unless it is an
        // accessor.
        if (!is_instance(f, ffi_struct, f.global("_ffi_struct_member"_n))) {
            record = py::reinterpret_borrow<py::object>(ffi_struct);
        }
    } else if (PyObject_SetAttr(self.ptr(), "_ffi_struct"_n.str, ffi_struct.ptr()) < 0) {
        throw py::error_already_set();
    }
    py::object tp = layer_typeof(f, record ? record : record_of(f, self));
    if (ctype_attr(f, tp, "kind"_n).equal(py::handle("pointer"_n))) {
        py::object target = record_of(f, self)[py::int_(0)];
        tp = layer_typeof(f, target);
    }
    if (!ctype_attr(f, tp, "kind"_n).equal(py::handle("struct"_n))) {
        return;
    }
    if (py::object names = f.state().layer ? f.state().layer->field_names(tp) : py::object()) {
        for (py::handle name : names) {
            install_accessor(f, self, name, name);
        }
    } else {
        for (py::handle field : rt::getattr(tp, "fields"_n)) {
            auto pair = rt::unpack(field, 2);
            install_accessor(f, self, pair[0], pair[0]);
        }
    }
    for_each_item(name_map, [&](py::handle alias, py::handle actualname) {
        install_accessor(f, self, alias, actualname);
    });
}

py::object wrap_init(const Call<"self", "ffi_struct", "name_map">& f) {
    initialise(f, f.arg<"self">(), f.arg<"ffi_struct">(), f.arg<"name_map">());
    return py::none();
}

// Builtin values with no `_to_python` (their classes take no attributes).
bool has_no_to_python(py::handle value) {
    PyObject* v = value.ptr();
    return PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) ||
           PyBytes_CheckExact(v) || PyBool_Check(v) || v == Py_None || PyList_CheckExact(v) ||
           PyTuple_CheckExact(v) || PyDict_CheckExact(v);
}

// The (key, value) pairs of an instance dict, in order. An exact dict is
// walked as a copy, by PyDict_Next: CPython 3.11's item iterator can fail to
// make its pair and read freed memory, and the walk runs accessors, which
// may change the dict itself.
std::vector<std::pair<py::object, py::object>> dict_items(py::handle dict) {
    py::object walked = PyDict_CheckExact(dict.ptr()) ? rt::owned(PyDict_Copy(dict.ptr()))
                                                      : py::reinterpret_borrow<py::object>(dict);
    std::vector<std::pair<py::object, py::object>> items;
    for_each_item(walked, [&](py::handle key, py::handle value) {
        items.emplace_back(py::reinterpret_borrow<py::object>(key),
                           py::reinterpret_borrow<py::object>(value));
    });
    return items;
}

py::object to_python(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    // Of a record handed back, what can be shown without it: the plain
    // attributes, not the fields.
    bool released = rt::lease_released(rt::routed_lease(self.ptr()));
    py::dict result;
    py::object dict = rt::getattr(self, "__dict__"_n);
    for (const auto& [key, value] : dict_items(dict)) {
        if (rt::truthy(rt::call_method(key, "startswith"_n, py::str("_")))) {
            continue;
        }
        if (has_no_to_python(value)) {
            result[key] = value;
            continue;
        }
        if (released && is_instance(f, value, f.global("_ffi_struct_member"_n))) {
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

// Whether no class in the MRO of `type` has `name` in its dict.
bool no_class_attribute(PyTypeObject* type, const rt::Name& name) {
    // Held: a key's __eq__ in a class dict may assign __bases__, which
    // replaces the MRO.
    auto mro = py::reinterpret_borrow<py::object>(type->tp_mro);
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro.ptr()); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.ptr(), i));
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

py::object new_record_wrapper(const rt::Frame& f, py::handle ffi_struct, py::handle name_map) {
    py::object cls = f.global("_ffi_struct_wrap"_n);
    rt::ClassGuard* guard = f.state().wrapper_guard;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // The class as the module made it: the call would allocate and run our
    // __init__ with these arguments.
    if (guard && cls.ptr() == guard->cls() && rt::constructs_plainly(type) && guard->unchanged()) {
        py::object self = rt::new_instance(type);
        initialise(f, self, ffi_struct, name_map);
        return self;
    }
    return rt::call(cls, ffi_struct, name_map);
}

py::object record_of(const rt::Frame& f, py::handle aninstance) {
    PyTypeObject* type = Py_TYPE(aninstance.ptr());
    rt::GlobalCache* globals = f.state().globals;
    PyObject* module = rt::routed_by<routed_get>(type) && globals
                           ? PyType_GetModuleByDef(type, &rt::main_module_def)
                           : nullptr;
    // Another module's wrapper routes with that module's globals.
    if (!module || &rt::state_of(module) != &f.state()) {
        PyErr_Clear();
        return rt::getattr(aninstance, "_ffi_struct"_n);
    }
    // The routing's answer for the same dict, globals (which name the
    // accessor class) and class (no class attribute of that name) is the
    // same.
    rt::Stamp globals_stamp = globals->stamp();
    if (py::object kept = rt::kept_attribute(aninstance, {globals_stamp, type->tp_version_tag})) {
        return kept;
    }
    // The lookup and the probes below can run Python (a key's __eq__, a
    // class's __instancecheck__), which may replace `_ffi_struct` or change
    // the class: the answer is kept only when nothing it rests on changed
    // meanwhile.
    auto dict = py::reinterpret_borrow<py::object>(rt::routed_dict(aninstance));
    if (dict) {
        rt::watch_dict(dict.ptr());
    }
    uint64_t dict_stamp = dict ? rt::dict_stamp(dict.ptr()) : 0;
    // Held: that code may also give the instance another class.
    auto held_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type));
    unsigned int type_tag = type->tp_version_tag;
    py::object record = rt::getattr(aninstance, "_ffi_struct"_n);
    // Kept only when it is the dict's own entry, with no class attribute in
    // the way.
    if (dict && PyDict_GetItemWithError(dict.ptr(), "_ffi_struct"_n.str) == record.ptr() &&
        type_tag != 0 && no_class_attribute(type, "_ffi_struct"_n) &&
        dict.ptr() == rt::routed_dict(aninstance) && rt::dict_stamp(dict.ptr()) == dict_stamp &&
        type->tp_version_tag == type_tag && globals->stamp() == globals_stamp) {
        rt::keep_attribute(aninstance, record, {globals_stamp, type_tag});
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return record;
}

void define_record_wrapper(py::handle module) {
    // Defaults bound now: one dict for every call that omits the name map.
    py::object cls = rt::make_routed_class<routed_get, routed_set>(
        module, "_ffi_struct_wrap",
        {{"__init__", rt::make_function<wrap_init>(module, "__init__", "_ffi_struct_wrap.__init__",
                                              py::make_tuple(py::dict()))},
         {"__getattribute__", py::none()},
         {"__setattr__", py::none()},
         {"__delattr__", py::none()},
         {"__str__", rt::make_function<str_method>(module, "__str__", "_ffi_struct_wrap.__str__")},
         {"__repr__",
          rt::make_function<repr_method>(module, "__repr__", "_ffi_struct_wrap.__repr__")},
         {"_to_python",
          rt::make_function<to_python>(module, "_to_python", "_ffi_struct_wrap._to_python")}});
    rt::bind(module, "_ffi_struct_wrap", cls);
    rt::state_of(module.ptr()).wrapper_guard =
        new rt::ClassGuard(cls.ptr(), {&"__init__"_n}, /*track_names=*/true);
}

} // namespace qz::marshal
