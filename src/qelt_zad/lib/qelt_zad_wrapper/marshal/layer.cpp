#include "marshal/layer.hpp"
#include "runtime/globals.hpp"

#include <utility>

namespace qz::marshal {
namespace {

PyObject* dict_of(py::handle obj) {
    PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!dict) {
        throw py::error_already_set();
    }
    return dict;
}

bool has_key(PyObject* dict, const rt::Name& key) {
    int found = PyDict_Contains(dict, key.str);
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

} // namespace

Layer::Layer(py::handle cffi_module) {
    ffi_class_ = rt::getattr(cffi_module, "FFI"_n).release().ptr();
    ffi_typeof_ = rt::getattr(py::handle(ffi_class_), "typeof"_n).release().ptr();
    // Where cffi has no such backend, nothing is asked of it directly.
    PyObject* backend = PyImport_ImportModule("_cffi_backend");
    if (backend) {
        backend_ = backend;
        backend_dict_ = Py_NewRef(PyModule_GetDict(backend));
        backend_typeof_ = PyObject_GetAttrString(backend, "typeof");
        cdata_base_ = PyObject_GetAttrString(backend, "_CDataBase");
        // The class of cffi's type objects.
        PyObject* types = PyObject_CallMethod(backend, "_get_types", nullptr);
        if (types && PyTuple_Check(types) && PyTuple_GET_SIZE(types) == 2 &&
            PyType_Check(PyTuple_GET_ITEM(types, 1))) {
            ctype_type_ = Py_NewRef(PyTuple_GET_ITEM(types, 1));
        }
        Py_XDECREF(types);
    }
    if (!backend_typeof_ || !cdata_base_ || !PyType_Check(cdata_base_) || !ctype_type_) {
        PyErr_Clear();
        Py_CLEAR(backend_typeof_);
        Py_CLEAR(cdata_base_);
        Py_CLEAR(ctype_type_);
    }
}

Layer::~Layer() {
    for (PyObject* ref : {ffi_class_, ffi_typeof_, backend_, backend_dict_, backend_typeof_,
                          cdata_base_, ctype_type_, checked_, checked_dict_}) {
        Py_XDECREF(ref);
    }
    forget_ctypes();
}

void Layer::forget(CtypeAttrs& slot) {
    for (PyObject*& attr : slot.attrs) {
        Py_CLEAR(attr);
    }
    Py_CLEAR(slot.float_cnames);
    Py_CLEAR(slot.ctype);
}

const Layer::CtypeAttrs* Layer::slot_of(py::handle ctype) const {
    if (!ctype_type_ || Py_TYPE(ctype.ptr()) != reinterpret_cast<PyTypeObject*>(ctype_type_)) {
        return nullptr;
    }
    return &ctype_attrs_[(reinterpret_cast<uintptr_t>(ctype.ptr()) >> 4) % ctype_attrs_.size()];
}

Layer::CtypeAttrs* Layer::slot_of(py::handle ctype) {
    return const_cast<CtypeAttrs*>(std::as_const(*this).slot_of(ctype));
}

namespace {
// A tuple of exact str: nothing in it can change.
bool frozen_names(py::handle names) {
    if (!PyTuple_CheckExact(names.ptr())) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()); ++i) {
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(names.ptr(), i))) {
            return false;
        }
    }
    return true;
}
} // namespace

int Layer::known_is_integer(py::handle ctype, py::handle float_cnames) const {
    const CtypeAttrs* slot = slot_of(ctype);
    if (!slot || slot->ctype != ctype.ptr() || slot->float_cnames != float_cnames.ptr()) {
        return -1;
    }
    return slot->is_integer ? 1 : 0;
}

void Layer::keep_is_integer(py::handle ctype, py::handle float_cnames, bool is_integer) {
    CtypeAttrs* slot = slot_of(ctype);
    if (!slot || !frozen_names(float_cnames)) {
        return;
    }
    if (slot->ctype != ctype.ptr()) {
        forget(*slot);
        slot->ctype = Py_NewRef(ctype.ptr());
    }
    Py_XSETREF(slot->float_cnames, Py_NewRef(float_cnames.ptr()));
    slot->is_integer = is_integer;
}

void Layer::forget_ctypes() {
    for (CtypeAttrs& slot : ctype_attrs_) {
        forget(slot);
    }
    for (FieldType& slot : field_types_) {
        Py_CLEAR(slot.record);
        Py_CLEAR(slot.fieldname);
        Py_CLEAR(slot.cache);
        Py_CLEAR(slot.result);
    }
}

const Layer::FieldType& Layer::field_type_slot(py::handle record, py::handle fieldname) const {
    auto key = reinterpret_cast<uintptr_t>(record.ptr()) ^
               (reinterpret_cast<uintptr_t>(fieldname.ptr()) >> 3);
    return field_types_[(key >> 4) % field_types_.size()];
}

Layer::FieldType& Layer::field_type_slot(py::handle record, py::handle fieldname) {
    return const_cast<FieldType&>(std::as_const(*this).field_type_slot(record, fieldname));
}

py::object Layer::known_field_ctype(py::handle record, py::handle fieldname,
                                    const FieldTypeBasis& now) const {
    const FieldType& slot = field_type_slot(record, fieldname);
    if (slot.record == record.ptr() && slot.fieldname == fieldname.ptr() &&
        slot.cache == now.cache && slot.cache_stamp == now.cache_stamp &&
        slot.globals == now.globals) {
        return py::reinterpret_borrow<py::object>(slot.result);
    }
    return {};
}

void Layer::keep_field_ctype(py::handle record, py::handle fieldname, const FieldTypeBasis& basis,
                             py::handle result) {
    FieldType& slot = field_type_slot(record, fieldname);
    rt::watch_dict(basis.cache);
    // A record keeps its type: held here, its address names it.
    Py_XSETREF(slot.record, Py_NewRef(record.ptr()));
    Py_XSETREF(slot.fieldname, Py_NewRef(fieldname.ptr()));
    Py_XSETREF(slot.cache, Py_NewRef(basis.cache));
    Py_XSETREF(slot.result, Py_NewRef(result.ptr()));
    slot.globals = basis.globals;
    slot.cache_stamp = basis.cache_stamp;
}

int Layer::traverse(visitproc visit, void* arg) const {
    for (PyObject* ref : {ffi_class_, ffi_typeof_, backend_, backend_dict_, backend_typeof_,
                          cdata_base_, ctype_type_, checked_, checked_dict_}) {
        Py_VISIT(ref);
    }
    for (const CtypeAttrs& slot : ctype_attrs_) {
        Py_VISIT(slot.ctype);
        Py_VISIT(slot.float_cnames);
        for (PyObject* attr : slot.attrs) {
            Py_VISIT(attr);
        }
    }
    for (const FieldType& slot : field_types_) {
        Py_VISIT(slot.record);
        Py_VISIT(slot.fieldname);
        Py_VISIT(slot.cache);
        Py_VISIT(slot.result);
    }
    return 0;
}

py::object Layer::ctype_attr(py::handle ctype, const rt::Name& name) {
    if (!ctype_type_ || Py_TYPE(ctype.ptr()) != reinterpret_cast<PyTypeObject*>(ctype_type_)) {
        return rt::getattr(ctype, name);
    }
    size_t which = &name == &"kind"_n ? 0 : &name == &"cname"_n ? 1 : &name == &"item"_n ? 2 : 3;
    CtypeAttrs& slot = *slot_of(ctype);
    if (slot.ctype == ctype.ptr() && slot.attrs[which]) {
        return py::reinterpret_borrow<py::object>(slot.attrs[which]);
    }
    // Errors (an `item` of a primitive type) are not kept: they raise anew.
    py::object value = rt::getattr(ctype, name);
    if (PyUnicode_CheckExact(value.ptr())) {
        // Equal text, compared by identity with the names the code uses.
        PyObject* text = value.release().ptr();
        PyUnicode_InternInPlace(&text);
        value = py::reinterpret_steal<py::object>(text);
    }
    if (slot.ctype != ctype.ptr()) {
        forget(slot);
        slot.ctype = Py_NewRef(ctype.ptr());
    }
    slot.attrs[which] = Py_NewRef(value.ptr());
    return value;
}

py::object ctype_attr(const rt::Frame& f, py::handle ctype, const rt::Name& name) {
    if (Layer* layer = f.state().layer) {
        return layer->ctype_attr(ctype, name);
    }
    return rt::getattr(ctype, name);
}

bool Layer::is_cdata(py::handle value) const {
    PyTypeObject* type = Py_TYPE(value.ptr());
    // cffi's data classes are its own C types; no Python subclass of them.
    return cdata_base_ && !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) &&
           PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(cdata_base_));
}

bool Layer::is_cffi(py::handle ffi) {
    if (!cdata_base_ || Py_TYPE(ffi.ptr()) != reinterpret_cast<PyTypeObject*>(ffi_class_)) {
        return false;
    }
    auto dict = py::reinterpret_steal<py::object>(dict_of(ffi));
    unsigned int class_tag = reinterpret_cast<PyTypeObject*>(ffi_class_)->tp_version_tag;
    if (ffi.ptr() == checked_ && dict.ptr() == checked_dict_ && class_tag != 0 &&
        class_tag == checked_class_tag_ && rt::dict_stamp(dict.ptr()) == checked_dict_stamp_ &&
        rt::dict_stamp(backend_dict_) == checked_backend_stamp_) {
        return true;
    }
    return check(ffi, dict.ptr());
}

// What FFI.typeof reads besides its argument: the method itself, the
// class's `CData` (cffi's data base once an FFI object exists), and the
// object's `_backend` with that module's `typeof`; none shadowed by the
// object's own dict.
bool Layer::check(py::handle ffi, PyObject* dict) {
    Py_CLEAR(checked_);
    Py_CLEAR(checked_dict_);
    py::handle cls(ffi_class_);
    // The lookups through the class's attribute cache also give it a tag.
    if (rt::getattr(cls, "typeof"_n).ptr() != ffi_typeof_) {
        return false;
    }
    py::object data_base =
        py::reinterpret_steal<py::object>(PyObject_GetAttr(ffi_class_, "CData"_n.str));
    if (!data_base) {
        PyErr_Clear();
        return false;
    }
    if (data_base.ptr() != cdata_base_ || has_key(dict, "typeof"_n) || has_key(dict, "CData"_n)) {
        return false;
    }
    PyObject* backend = PyDict_GetItemWithError(dict, "_backend"_n.str);
    if (backend != backend_) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return false;
    }
    PyObject* backend_typeof = PyDict_GetItemWithError(backend_dict_, "typeof"_n.str);
    if (backend_typeof != backend_typeof_) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return false;
    }
    rt::watch_dict(dict);
    rt::watch_dict(backend_dict_);
    checked_ = Py_NewRef(ffi.ptr());
    checked_dict_ = Py_NewRef(dict);
    checked_dict_stamp_ = rt::dict_stamp(dict);
    checked_backend_stamp_ = rt::dict_stamp(backend_dict_);
    checked_class_tag_ = reinterpret_cast<PyTypeObject*>(ffi_class_)->tp_version_tag;
    return checked_class_tag_ != 0;
}

py::object Layer::typeof(py::handle ffi, py::handle value) {
    if (is_cdata(value) && is_cffi(ffi)) {
        return rt::call(py::handle(backend_typeof_), value);
    }
    return rt::call_method(ffi, "typeof"_n, value);
}

py::object layer_typeof(const rt::Frame& f, py::handle value) {
    py::object ffi = f.global("_ffi"_n);
    if (Layer* layer = f.state().layer) {
        return layer->typeof(ffi, value);
    }
    return rt::call_method(ffi, "typeof"_n, value);
}

} // namespace qz::marshal
