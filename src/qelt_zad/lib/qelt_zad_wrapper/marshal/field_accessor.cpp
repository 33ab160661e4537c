// The field accessor: one field (or alias) of a C record, read as a Python
// value or a live wrapper or view, written with the value checked first,
// named in messages as "<record type>.<field>".
#include "marshal/access.hpp"
#include "marshal/coercion.hpp"
#include "marshal/layer.hpp"
#include "marshal/record_copy.hpp"
#include "marshal/wrappers.hpp"
#include "runtime/class_guard.hpp"
#include "runtime/lease.hpp"
#include "runtime/routed_class.hpp"
#include "runtime/slotted_class.hpp"

#include <string_view>

namespace qz::marshal {
namespace {

bool is(py::handle value, const rt::Name& text) {
    return value.equal(py::handle(text));
}

std::string_view utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {
        throw py::error_already_set();
    }
    return {data, static_cast<size_t>(size)};
}

// The declared record name within a C type name: "struct _X" and "X" both
// give "X".
py::object declared_name(py::handle cname) {
    if (!PyUnicode_Check(cname.ptr())) {
        return py::reinterpret_borrow<py::object>(cname);
    }
    std::string_view name = utf8(cname);
    constexpr std::string_view keyword = "struct ";
    if (!name.starts_with(keyword)) {
        return py::reinterpret_borrow<py::object>(cname);
    }
    name.remove_prefix(keyword.size());
    if (name.starts_with('_')) {
        name.remove_prefix(1);
    }
    return py::str(name.data(), name.size());
}

// Values the layer hands back for primitive fields; `typeof` of the real
// cffi layer refuses each of them, so the guarded conversion would only
// return them unchanged.
bool is_plain_value(py::handle value) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    return type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
           type == &PyBytes_Type;
}

bool checked_isinstance(py::handle value, py::handle cls) {
    int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

py::object actualname_of(py::handle accessor) {
    return rt::getattr(accessor, "actualname"_n);
}

py::object where(py::handle accessor, py::handle aninstance) {
    return rt::call_method(accessor, "_where"_n, aninstance);
}

py::object new_wrapper(const rt::Frame& f, py::handle record, py::handle row) {
    return new_record_wrapper(f, record, row);
}

py::object list_of_elements(py::handle array) {
    auto items = py::reinterpret_steal<py::object>(PySequence_List(array.ptr()));
    if (!items) {
        throw py::error_already_set();
    }
    return items;
}

// list(array) for an array in memory that `lease` covers: read from a copy
// made while the lease is held, since making the list and its elements may
// start the collector, whose finalisers may close the session.
py::object elements_while_held(const rt::Frame& f, py::handle array, const py::object& lease) {
    Layer* layer = f.state().layer;
    if (layer && layer->copies_memory() && layer->is_cdata(array)) {
        return list_of_elements(copy_of_array(*layer, array, lease));
    }
    if (rt::lease_released(lease.ptr())) {
        rt::raise_released();
    }
    return list_of_elements(array);
}

// What is read from a record shares the lease of the memory the record
// lies in, and so stops reaching it when the record does.
py::object leased(py::object made, const py::object& lease, void (*set)(PyObject*, PyObject*)) {
    if (lease) {
        set(made.ptr(), lease.ptr());
    }
    return made;
}

// `self.__get__(aninstance)` after the field is read: what the value
// becomes. Raises whatever a step raises; the caller discards it.
py::object converted(const rt::Frame& f, py::handle accessor, py::handle aninstance,
                     const py::object& res) {
    // Held: what follows runs Python (name_maps.get, the wrapper and view
    // classes), which may read the configuration anew and so drop the
    // instance's lease.
    auto lease = py::reinterpret_borrow<py::object>(rt::routed_lease(aninstance.ptr()));
    py::object tp = layer_typeof(f, res);
    py::object kind = ctype_attr(f, tp, "kind"_n);
    if (is(kind, "struct"_n)) {
        return leased(new_wrapper(f, res, alias_row(f, ctype_attr(f, tp, "cname"_n))), lease,
                      rt::set_routed_lease);
    }
    if (!is(kind, "array"_n)) {
        return res;
    }
    py::object item = ctype_attr(f, tp, "item"_n);
    if (is(ctype_attr(f, item, "kind"_n), "struct"_n)) {
        py::object row = alias_row(f, ctype_attr(f, item, "cname"_n));
        py::list wrappers;
        for (py::handle element : res) {
            wrappers.append(leased(new_wrapper(f, element, row), lease, rt::set_routed_lease));
        }
        return wrappers;
    }
    if (is(ctype_attr(f, item, "cname"_n), "char"_n)) {
        return elements_while_held(f, res, lease);
    }
    return leased(rt::call(f.global("_array_view"_n), res, tp, where(accessor, aninstance)), lease,
                  rt::set_slotted_lease);
}

// `self._to_python(aninstance)` after the field is read.
py::object converted_plain(const rt::Frame& f, py::handle aninstance, const py::object& res) {
    // The wrappers made to read a record field share the instance's lease:
    // making them may run Python, and Close with it.
    auto lease = py::reinterpret_borrow<py::object>(rt::routed_lease(aninstance.ptr()));
    py::object tp = layer_typeof(f, res);
    py::object kind = ctype_attr(f, tp, "kind"_n);
    if (is(kind, "struct"_n)) {
        py::object wrapper =
            leased(new_wrapper(f, res, alias_row(f, ctype_attr(f, tp, "cname"_n))), lease,
                   rt::set_routed_lease);
        return rt::call_method(wrapper, "_to_python"_n);
    }
    if (!is(kind, "array"_n)) {
        return res;
    }
    // The element type is named by the array type's name up to its "[".
    // Held while its text is cut: a layer may make the name anew at each read.
    py::object array_cname = ctype_attr(f, tp, "cname"_n);
    std::string_view cname = utf8(array_cname);
    cname = cname.substr(0, cname.find('['));
    py::object row = alias_row(f, py::str(cname.data(), cname.size()));
    // Elements that are no records are read as the iteration makes them:
    // from a copy. (Records are read field by field, each read checked.)
    py::object elements = res;
    Layer* layer = f.state().layer;
    if (layer && layer->copies_memory() && layer->is_cdata(res) &&
        !is(ctype_attr(f, ctype_attr(f, tp, "item"_n), "kind"_n), "struct"_n)) {
        elements = copy_of_array(*layer, res, lease);
    }
    try {
        py::list dicts;
        // Iterating reads elements that are no records.
        if (rt::lease_released(lease.ptr())) {
            rt::raise_released();
        }
        for (py::handle element : elements) {
            py::object wrapper = leased(new_wrapper(f, element, row), lease, rt::set_routed_lease);
            dicts.append(rt::call_method(wrapper, "_to_python"_n));
        }
        return dicts;
    } catch (py::error_already_set&) {
        // Elements that are no records: the raw values.
        if (rt::lease_released(lease.ptr())) {
            rt::raise_released();
        }
        return list_of_elements(elements);
    }
}

py::object member_init(const Call<"self", "actualname">& f) {
    if (PyObject_SetAttr(f.arg<"self">().ptr(), "actualname"_n.str, f.arg<"actualname">().ptr()) <
        0) {
        throw py::error_already_set();
    }
    return py::none();
}

py::object where_method(const Call<"self", "aninstance">& f) {
    py::handle aninstance = f.arg<"aninstance">();
    py::object tp = call_struct_ctype(f, record_of(f, aninstance));
    py::object owner;
    if (tp.is_none()) {
        owner = rt::getattr(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(aninstance.ptr()))),
                            "__name__"_n);
    } else {
        owner = ctype_attr(f, tp, "cname"_n);
    }
    return py::str(owner) + py::str(".") + py::str(actualname_of(f.arg<"self">()));
}

py::object get_method(const Call<"self", "aninstance">& f) {
    py::handle self = f.arg<"self">();
    return read_field(f, self, actualname_of(self), f.arg<"aninstance">());
}

py::object set_method(const Call<"self", "aninstance", "value">& f) {
    py::handle self = f.arg<"self">();
    write_field(f, self, actualname_of(self), f.arg<"aninstance">(), f.arg<"value">());
    return py::none();
}

py::object to_python_method(const Call<"self", "aninstance">& f) {
    py::handle self = f.arg<"self">();
    return plain_field(f, self, actualname_of(self), f.arg<"aninstance">());
}

} // namespace

py::object new_plain_accessor(const rt::Frame& f, py::handle actualname) {
    py::object cls = f.global("_ffi_struct_member"_n);
    rt::ClassGuard* guard = f.state().accessor_guard;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // The call would make the instance and run our __init__, which stores
    // `actualname` by the generic assignment.
    if (!guard || cls.ptr() != guard->cls() || !rt::constructs_plainly(type) ||
        type->tp_setattro != PyObject_GenericSetAttr || !guard->unchanged()) {
        return {};
    }
    py::object accessor = rt::new_instance(type);
    if (PyObject_GenericSetAttr(accessor.ptr(), "actualname"_n.str, actualname.ptr()) < 0) {
        throw py::error_already_set();
    }
    return accessor;
}

py::object new_accessor(const rt::Frame& f, py::handle actualname) {
    if (py::object accessor = new_plain_accessor(f, actualname)) {
        return accessor;
    }
    return rt::call(f.global("_ffi_struct_member"_n), actualname);
}

py::object alias_row(const rt::Frame& f, py::handle cname) {
    return rt::call_method(f.global("name_maps"_n), "get"_n, declared_name(cname), py::dict());
}

py::object own_method_actualname(const rt::Frame& f, py::handle accessor, const rt::Name& method,
                                 bool* bare) {
    rt::ClassGuard* guard = f.state().accessor_guard;
    PyTypeObject* type = Py_TYPE(accessor.ptr());
    // A __getattribute__ or __getattr__ given to the class at run time
    // replaces the generic lookup, and would see the method looked up.
    if (!guard || type != reinterpret_cast<PyTypeObject*>(guard->cls()) ||
        type->tp_getattro != PyObject_GenericGetAttr || !guard->unchanged()) {
        return {};
    }
    py::object dict = rt::owned(PyObject_GenericGetDict(accessor.ptr(), nullptr));
    // An accessor's dict holds `actualname` alone unless someone added to it;
    // then it may shadow the method. The probe can run a key's __eq__, which
    // may change the dict: as the method would, `actualname` is read after.
    if (PyDict_GET_SIZE(dict.ptr()) != 1) {
        int shadowed = PyDict_Contains(dict.ptr(), method.str);
        if (shadowed != 0) {
            if (shadowed < 0) {
                throw py::error_already_set();
            }
            return {};
        }
    }
    // The class has no `actualname` of its own (the guard sees to that):
    // the instance dict is where the lookup finds it.
    auto actualname =
        py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(dict.ptr(), "actualname"_n.str));
    if (!actualname) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return {};
    }
    if (bare) {
        *bare = PyDict_GET_SIZE(dict.ptr()) == 1;
    }
    return actualname;
}

bool is_instance(const rt::Frame& f, py::handle value, py::handle cls) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    if (reinterpret_cast<PyObject*>(type) == cls.ptr()) {
        return true;
    }
    if (!PyType_CheckExact(cls.ptr())) {
        return checked_isinstance(value, cls);
    }
    // For a plain class, isinstance asks the value's __class__ only when its
    // type is no subclass; the builtin values and cffi's data objects
    // report their own type there (a record's field never holds a class).
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        PyObject* v = value.ptr();
        Layer* layer = f.state().layer;
        if (PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) ||
            PyBytes_CheckExact(v) || PyBool_Check(v) || v == Py_None ||
            (layer && layer->is_cdata(value))) {
            // A class made by a class statement is in no builtin type's MRO.
            auto* target = reinterpret_cast<PyTypeObject*>(cls.ptr());
            return !PyType_HasFeature(target, Py_TPFLAGS_HEAPTYPE) &&
                   PyType_IsSubtype(type, target);
        }
    }
    return checked_isinstance(value, cls);
}

// Reads the field, then converts it under the guard that discards every
// error of the conversion and gives the raw value instead.
template <typename Convert>
py::object field_value(const rt::Frame& f, py::handle actualname, py::handle aninstance,
                       Convert convert) {
    py::object record = record_of(f, aninstance);
    // Tested next to the read, with nothing between that could let Close
    // hand the memory back.
    if (rt::lease_released(rt::routed_lease(aninstance.ptr()))) {
        rt::raise_released();
    }
    py::object res = rt::owned(PyObject_GetAttr(record.ptr(), actualname.ptr()));
    // The common read: a number from the real layer, which would only be
    // refused by typeof and come back unchanged.
    if (is_plain_value(res) && f.state().layer && f.state().layer->is_cffi(f.global("_ffi"_n))) {
        return res;
    }
    // The memory `res` may lie in, held: the conversion may replace the
    // instance's lease.
    auto lease = py::reinterpret_borrow<py::object>(rt::routed_lease(aninstance.ptr()));
    try {
        return convert(res);
    } catch (py::error_already_set&) {
        // Handed back meanwhile: the raw value would reach freed memory.
        if (rt::lease_released(lease.ptr())) {
            rt::raise_released();
        }
        return res;
    }
}

py::object read_field(const rt::Frame& f, py::handle accessor, py::handle actualname,
                      py::handle aninstance) {
    return field_value(f, actualname, aninstance, [&](const py::object& res) {
        return converted(f, accessor, aninstance, res);
    });
}

py::object plain_field(const rt::Frame& f, py::handle, py::handle actualname,
                       py::handle aninstance) {
    return field_value(f, actualname, aninstance,
                       [&](const py::object& res) { return converted_plain(f, aninstance, res); });
}

// The store of a record or an array, which the layer converts part by part:
// into a copy (see record_copy.hpp). Out of line, off the scalar path.
[[gnu::noinline, gnu::cold]] int store_in_parts(const rt::Frame& f, py::handle record,
                                                py::handle actualname, py::handle stored,
                                                PyObject* lease) {
    Layer* layer = f.state().layer;
    StoreLayouts* layouts = f.state().store_layouts;
    if (layer && layouts && layer->copies_memory() && layer->is_cdata(record)) {
        return store_into_copy(*layer, *layouts, record, actualname, stored,
                               py::reinterpret_borrow<py::object>(lease));
    }
    return PyObject_SetAttr(record.ptr(), actualname.ptr(), stored.ptr());
}

void write_field(const rt::Frame& f, py::handle accessor, py::handle actualname,
                 py::handle aninstance, py::handle value, bool bare_accessor) {
    if (rt::lease_released(rt::routed_lease(aninstance.ptr()))) {
        rt::raise_released();
    }
    py::handle given = value;
    py::object ctype = call_field_ctype(f, record_of(f, aninstance), actualname);
    auto stored = py::reinterpret_borrow<py::object>(value);
    // Whether the layer converts the value field by field or element by
    // element, which may run Python of the value's.
    bool in_parts = false;
    if (!ctype.is_none()) {
        // The where text names the field in messages only: with the
        // accessor's own `_where` over the module's own `_struct_ctype` it
        // has no effect, so it is made when a message needs it.
        py::object made;
        if (!(bare_accessor || own_method_actualname(f, accessor, "_where"_n)) ||
            !struct_ctype_is_own(f)) {
            made = where(accessor, aninstance);
        }
        auto place = [&] { return made ? made : where(accessor, aninstance); };
        py::object kind = ctype_attr(f, ctype, "kind"_n);
        if (is(kind, "array"_n)) {
            in_parts = true;
            stored = call_coerced_sequence(f, value, ctype, place);
        } else {
            in_parts =
                kind.ptr() != "primitive"_n.str && (is(kind, "struct"_n) || is(kind, "union"_n));
            stored = call_coerced_scalar(f, value, ctype, place);
        }
    }
    // A value whose making runs Python is made first: that Python, like the
    // coercion's, may let Close hand the record back before the store.
    if (stored_through_python(f, ctype, stored)) {
        stored = made_by_layer(f, ctype, stored);
    }
    if (stored) {
        py::object record = record_of(f, aninstance);
        // Nothing runs Python from here to the store but the conversion of a
        // record or array, which stores into a copy and checks again.
        PyObject* lease = rt::routed_lease(aninstance.ptr());
        if (rt::lease_released(lease)) {
            rt::raise_released();
        }
        int result = in_parts ? store_in_parts(f, record, actualname, stored, lease)
                              : PyObject_SetAttr(record.ptr(), actualname.ptr(), stored.ptr());
        if (result == 0) {
            return;
        }
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError) &&
        !PyErr_ExceptionMatches(PyExc_IndexError)) {
        throw py::error_already_set();
    }
    // Held as a plain reference, not as a pybind11 exception, whose
    // destruction would re-take the GIL if the calls below end the thread.
    rt::Kept<> error;
    {
        py::error_already_set fetched;
        error = fetched.value();
    }
    rt::Handling handling(error);
    py::str type_name =
        rt::getattr(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(given.ptr()))), "__name__"_n);
    py::str message = py::str(where(accessor, aninstance)) + py::str(" does not accept ") +
                      type_name + py::str(" ") + py::str(call_short(f, given)) + py::str(": ") +
                      py::str(error);
    py::handle error_class(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
    rt::raise_from(rt::call(error_class, message), error);
}

void define_field_accessor(py::handle module) {
    py::object cls = rt::make_class(
        module, "_ffi_struct_member", "_ffi_struct_member", py::tuple(),
        {{"__init__", rt::make_function<member_init>(module, "__init__", "_ffi_struct_member.__init__")},
         {"_where", rt::make_function<where_method>(module, "_where", "_ffi_struct_member._where")},
         {"__get__",
          rt::make_function<get_method>(module, "__get__", "_ffi_struct_member.__get__")},
         {"__set__",
          rt::make_function<set_method>(module, "__set__", "_ffi_struct_member.__set__")},
         {"_to_python", rt::make_function<to_python_method>(module, "_to_python",
                                                            "_ffi_struct_member._to_python")}});
    rt::bind(module, "_ffi_struct_member", cls);
    rt::ModuleState& state = rt::state_of(module.ptr());
    state.accessor_guard =
        new rt::ClassGuard(cls.ptr(), {&"__get__"_n, &"__set__"_n, &"_to_python"_n, &"_where"_n,
                                       &"actualname"_n, &"__init__"_n});
    state.layer =
        new Layer(py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()))["cffi"]);
    state.store_layouts = new StoreLayouts();
}

} // namespace qz::marshal
