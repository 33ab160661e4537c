/*
 * Answers the questions marshalling asks of cffi (type, kind, size, address, text of a data
 * object) by calling the C backend or reading the object's own words, and calls the method of
 * `_ffi` where that shortcut is not known to give the same result. The constructor records cffi's
 * functions and classes as it finds them, and sample objects confirm the memory layout before it
 * is relied on. Later calls compare the FFI object, its dict, its class and the backend with that
 * record. Answers about types are kept in fixed arrays indexed by object address, where a
 * colliding entry replaces the old one, so a reader compares the stored object before using a
 * slot. The free functions at the end fetch `_ffi` or the layer from the frame and also work when
 * the frame's state has no layer.
 */
#include "marshal/layer.hpp"
#include "runtime/globals.hpp"

#include <utility>

namespace qz::marshal {
namespace {

// The result is a new reference, hence `owned`. The generic getter makes the dict if the object
// has none yet, and it does not go through a `__dict__` attribute that a class might define.
py::object dict_of(py::handle obj) {
    return rt::owned(PyObject_GenericGetDict(obj.ptr(), nullptr));
}

bool has_key(py::handle dict, const rt::Name& key) {
    int found = PyDict_Contains(dict.ptr(), key.str);
    // A negative result means that hashing or comparing the key raised. That is not the same as
    // absent, so it goes on as an exception.
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

// `obj.name`, or a null object where it has none.
py::object attribute_or_null(py::handle obj, const char* name) {
    try {
        return py::getattr(obj, name);
    } catch (py::error_already_set&) {
        // Any Python error counts as absent here, not just AttributeError, and it is cleared once
        // caught.
        return {};
    }
}

// A tuple of exact str: nothing in it can change.
bool frozen_names(py::handle names) {
    // A subclass of tuple or str could carry state or methods of its own, so both tests are exact.
    // An empty tuple passes.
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

PyTypeObject* as_type(const py::object& type) {
    return reinterpret_cast<PyTypeObject*>(type.ptr());
}

} // namespace

Layer::Layer(py::handle cffi_module) {
    // `FFI` and its `typeof` are required, so a failure here leaves the constructor. The
    // attributes read with attribute_or_null are optional, and a null one switches off the
    // shortcut that needs it.
    ffi_class_ = rt::getattr(cffi_module, "FFI"_n);
    ffi_typeof_ = rt::getattr(ffi_class_, "typeof"_n);
    ffi_string_ = attribute_or_null(ffi_class_, "string");
    ffi_addressof_ = attribute_or_null(ffi_class_, "addressof");
    // Where cffi has no such backend, nothing is asked of it directly.
    try {
        backend_ = rt::import_module("_cffi_backend");
    } catch (py::error_already_set&) {
        // With `cdata_base_` still null, is_cdata and is_cffi answer false, which sends typeof and
        // address_of_cdata to the Python methods.
        return;
    }
    backend_dict_ = rt::getattr(backend_, "__dict__"_n);
    backend_string_ = attribute_or_null(backend_, "string");
    py::object backend_typeof = attribute_or_null(backend_, "typeof");
    py::object cdata_base = attribute_or_null(backend_, "_CDataBase");
    py::object get_types = attribute_or_null(backend_, "_get_types");
    py::object types = get_types ? get_types() : py::object();
    // The class of cffi's type objects.
    if (backend_typeof && cdata_base && PyType_Check(cdata_base.ptr()) && types &&
        PyTuple_Check(types.ptr()) && PyTuple_GET_SIZE(types.ptr()) == 2 &&
        PyType_Check(PyTuple_GET_ITEM(types.ptr(), 1))) {
        backend_typeof_ = backend_typeof;
        cdata_base_ = cdata_base;
        ctype_type_ = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(types.ptr(), 1));
        // Has to follow the assignments above: the probe uses `backend_typeof_`, and is_cdata
        // needs `cdata_base_`.
        find_ctype_offset();
    }
    py::object newp = attribute_or_null(backend_, "newp");
    py::object pointer_type = attribute_or_null(backend_, "new_pointer_type");
    py::object size_of = attribute_or_null(backend_, "sizeof");
    py::object address_of = attribute_or_null(backend_, "rawaddressof");
    py::object cast = attribute_or_null(backend_, "cast");
    py::object primitive_type = attribute_or_null(backend_, "new_primitive_type");
    // The second all-or-nothing group. copies_memory looks at `backend_newp_` alone, so that
    // member may be set only when the rest of the group is there too.
    if (ctype_type_ && newp && pointer_type && size_of && address_of && cast && primitive_type) {
        try {
            // The one step of this group that can raise comes before the assignments below, so a
            // failure leaves `backend_newp_` null and the group switched off.
            backend_address_type_ = rt::call(primitive_type, py::str("uintptr_t"));
        } catch (py::error_already_set&) {
            return;
        }
        backend_newp_ = newp;
        backend_pointer_type_ = pointer_type;
        backend_sizeof_ = size_of;
        backend_address_of_ = address_of;
        backend_cast_ = cast;
        // Runs last because asked_address needs the cast, the address type and the pointer type
        // function set just above.
        find_data_offset();
    }
}

// Next to their type, cffi's data objects hold the address of their memory;
// a sample object shows whether this cffi still does.
void Layer::find_data_offset() {
    try {
        py::object type = rt::call(backend_.attr("new_primitive_type"), py::str("int"));
        py::object sample =
            rt::call(backend_newp_, rt::call(backend_pointer_type_, type), py::int_(0));
        // The sample is an `int *` with memory of its own, so asked_address casts the pointer
        // itself and gives the address of that memory.
        uintptr_t address = asked_address(sample);
        // The object header, then one pointer for the C type: 16 + 8 = 24 on a usual 64-bit build.
        constexpr Py_ssize_t offset = sizeof(PyObject) + sizeof(PyObject*);
        // The size test must come before the read: with offset 24 the object needs at least 32
        // bytes, or the read would run past its end. A zero address is refused because an
        // unrelated zero word would match it.
        if (is_cdata(sample) && Py_TYPE(sample.ptr())->tp_basicsize >= offset + 8 && address != 0 &&
            *reinterpret_cast<uintptr_t*>(reinterpret_cast<char*>(sample.ptr()) + offset) ==
                address) {
            // Set only on a match. After a mismatch or an exception it stays 0, and data_of asks
            // the backend each time.
            data_offset_ = offset;
        }
    } catch (py::error_already_set&) {
    }
}

// The address as cffi gives it: `ffi.cast("uintptr_t", p)` of a pointer or
// array, of the address of anything else.
uintptr_t Layer::asked_address(py::handle cdata) {
    py::object type = ctype_of(cdata);
    py::object kind = ctype_attr(type, "kind"_n);
    py::object pointer = py::reinterpret_borrow<py::object>(cdata);
    // A pointer or array casts directly to its address. A record does not, so a pointer to it, at
    // offset 0, is made first and cast in its place.
    if (!kind.equal(py::handle("pointer"_n)) && !kind.equal(py::handle("array"_n))) {
        pointer = rt::call(backend_address_of_, rt::call(backend_pointer_type_, type), cdata,
                           py::int_(0));
    }
    // The cast gives a cffi integer object, so it is turned into a Python int before the C++
    // conversion.
    return py::int_(rt::call(backend_cast_, backend_address_type_, pointer)).cast<uintptr_t>();
}

char* Layer::data_of(py::handle cdata) {
    // 0 can stand for "not confirmed" because the object header occupies the start of the object.
    // The read itself checks nothing, so the caller must pass an object for which is_cdata holds.
    if (data_offset_) {
        return *reinterpret_cast<char**>(reinterpret_cast<char*>(cdata.ptr()) + data_offset_);
    }
    return reinterpret_cast<char*>(asked_address(cdata));
}

Py_ssize_t Layer::size_of(py::handle ctype) {
    CtypeAttrs* slot = slot_of(ctype);
    // The slot may belong to another type with the same index, or to this type with its size not
    // asked yet (-1). Both go on to the backend.
    if (slot && slot->ctype.ptr() == ctype.ptr() && slot->size >= 0) {
        return slot->size;
    }
    Py_ssize_t size = py::int_(rt::call(backend_sizeof_, ctype)).cast<Py_ssize_t>();
    if (slot) {
        // Taking over a slot replaces it whole, so no attribute, field name or flag of the
        // previous type survives under the new one. The size starts again at -1.
        if (slot->ctype.ptr() != ctype.ptr()) {
            *slot = CtypeAttrs{py::reinterpret_borrow<py::object>(ctype), {}, {}, {}};
        }
        // The slot holds 32 bits. A type of 3221225472 bytes is above 2147483647, so its size is
        // returned but not kept, and is asked again next time.
        if (size <= INT32_MAX) {
            slot->size = static_cast<int32_t>(size);
        }
    }
    return size;
}

py::object Layer::new_cell(py::handle ctype) {
    // `newp` takes a pointer or an array type. An array type is passed as it is, any other is
    // wrapped in its pointer type first; None as initializer leaves the memory zeroed.
    if (ctype_attr(ctype, "kind"_n).equal(py::handle("array"_n))) {
        return rt::call(backend_newp_, ctype, py::none());
    }
    return rt::call(backend_newp_, rt::call(backend_pointer_type_, ctype), py::none());
}

// cffi's data objects hold their C type right after the object header; a
// sample object shows whether this cffi still does.
void Layer::find_ctype_offset() {
    try {
        // The functions are looked up on the module here because the constructor runs this probe
        // before it sets `backend_newp_` and `backend_pointer_type_`.
        py::object type = rt::call(backend_.attr("new_primitive_type"), py::str("int"));
        py::object pointer = rt::call(backend_.attr("new_pointer_type"), type);
        py::object sample = rt::call(backend_.attr("newp"), pointer, py::int_(0));
        py::object given = rt::call(backend_typeof_, sample);
        constexpr Py_ssize_t offset = sizeof(PyObject);
        // As in find_data_offset, the size is tested before the word is read: offset 16 needs at
        // least 24 bytes. The word must be the very object that `typeof` returns, and that must be
        // the pointer type the sample was made with, so a chance match is not taken for the
        // layout.
        if (is_cdata(sample) && Py_TYPE(sample.ptr())->tp_basicsize >= offset + 8 &&
            *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(sample.ptr()) + offset) ==
                given.ptr() &&
            given.ptr() == pointer.ptr()) {
            ctype_offset_ = offset;
        }
    } catch (py::error_already_set&) {
    }
}

py::object Layer::ctype_of(py::handle cdata) {
    if (ctype_offset_) {
        PyObject* ctype =
            *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(cdata.ptr()) + ctype_offset_);
        // The word is used only if it points to an instance of cffi's type class. Otherwise
        // `typeof` is asked, as it is when no offset was confirmed.
        if (ctype && Py_TYPE(ctype) == as_type(ctype_type_)) {
            return py::reinterpret_borrow<py::object>(ctype);
        }
    }
    return rt::call(backend_typeof_, cdata);
}

const Layer::CtypeAttrs* Layer::slot_of(py::handle ctype) const {
    // A type object that is not cffi's own gets no slot, since nothing says that its attributes
    // stay the same. Callers take null as "do not cache".
    if (!ctype_type_ || Py_TYPE(ctype.ptr()) != as_type(ctype_type_)) {
        return nullptr;
    }
    // The low four bits are dropped because object addresses are usually multiples of 16. An
    // address ending in 0x1230 gives 0x123, slot 291 of 512; one 0x2000 higher gives the same
    // slot, so callers must compare `slot->ctype`.
    return &ctype_attrs_[(reinterpret_cast<uintptr_t>(ctype.ptr()) >> 4) % ctype_attrs_.size()];
}

Layer::CtypeAttrs* Layer::slot_of(py::handle ctype) {
    // as_const selects the const overload; without it this function would call itself. Casting the
    // const away is valid because the layer itself is not const here.
    return const_cast<CtypeAttrs*>(std::as_const(*this).slot_of(ctype));
}

int Layer::known_is_integer(py::handle ctype, py::handle float_cnames) const {
    const CtypeAttrs* slot = slot_of(ctype);
    // Both comparisons are by identity. The slot holds references to the type and the tuple, so
    // neither address can be reused by a new object while it is stored. A slot filled by
    // ctype_attr or size_of alone has a null tuple and gives -1.
    if (!slot || slot->ctype.ptr() != ctype.ptr() ||
        slot->float_cnames.ptr() != float_cnames.ptr()) {
        return -1;
    }
    return slot->is_integer ? 1 : 0;
}

void Layer::keep_is_integer(py::handle ctype, py::handle float_cnames, bool is_integer) {
    CtypeAttrs* slot = slot_of(ctype);
    // A list, or a tuple holding something other than exact str, could change its meaning while
    // staying the same object, and the identity test in known_is_integer would not notice. Such
    // answers are not kept.
    if (!slot || !frozen_names(float_cnames)) {
        return;
    }
    if (slot->ctype.ptr() != ctype.ptr()) {
        *slot = CtypeAttrs{py::reinterpret_borrow<py::object>(ctype), {}, {}, {}};
    }
    slot->float_cnames = py::reinterpret_borrow<py::object>(float_cnames);
    slot->is_integer = is_integer;
}

void Layer::forget_ctypes() {
    for (CtypeAttrs& slot : ctype_attrs_) {
        slot = CtypeAttrs{};
    }
    forget_field_ctypes();
}

void Layer::forget_field_ctypes() {
    for (FieldType& slot : field_types_) {
        slot = FieldType{};
    }
}

const Layer::FieldType& Layer::field_type_slot(py::handle record_ctype,
                                               py::handle fieldname) const {
    // Shifting the name before the xor spreads the fields of one record over different slots. A
    // record at 0x1230 and a name at 0x4560 give 0x1230 ^ 0x8AC = 0x1A9C, then 0x1A9, slot 169 of
    // 256. Different pairs can still meet, so the reader compares both objects.
    auto key = reinterpret_cast<uintptr_t>(record_ctype.ptr()) ^
               (reinterpret_cast<uintptr_t>(fieldname.ptr()) >> 3);
    return field_types_[(key >> 4) % field_types_.size()];
}

Layer::FieldType& Layer::field_type_slot(py::handle record_ctype, py::handle fieldname) {
    return const_cast<FieldType&>(std::as_const(*this).field_type_slot(record_ctype, fieldname));
}

py::object Layer::known_field_ctype(py::handle record_ctype, py::handle fieldname,
                                    const FieldTypeBasis& now) const {
    const FieldType& slot = field_type_slot(record_ctype, fieldname);
    // An equal name held in another str object misses and is simply looked up again. The cache
    // dict must be the same object with the same stamp, and the globals stamp must match, so a
    // change to either makes the entry stale without anyone clearing it.
    if (slot.record_ctype.ptr() == record_ctype.ptr() && slot.fieldname.ptr() == fieldname.ptr() &&
        slot.cache.ptr() == now.cache && slot.cache_stamp == now.cache_stamp &&
        slot.globals == now.globals) {
        return slot.result;
    }
    return {};
}

void Layer::keep_field_ctype(py::handle record_ctype, py::handle fieldname,
                             const FieldTypeBasis& basis, py::handle result) {
    // Overwrites whatever was in the slot. The stamps are stored as passed in, not read again
    // here, so they must describe the state in which `result` was worked out.
    field_type_slot(record_ctype, fieldname) =
        FieldType{py::reinterpret_borrow<py::object>(record_ctype),
                  py::reinterpret_borrow<py::object>(fieldname),
                  py::reinterpret_borrow<py::object>(basis.cache),
                  py::reinterpret_borrow<py::object>(result),
                  basis.globals,
                  basis.cache_stamp};
}

// Reports the held references to Python's cycle collector. A new py::object member or cached
// object must be added here, or cycles through it cannot be collected. Py_VISIT skips null and
// returns from this function at once when the visitor gives a nonzero result.
int Layer::traverse(visitproc visit, void* arg) const {
    for (const py::object* ref :
         {&ffi_class_, &ffi_typeof_, &backend_, &backend_dict_, &backend_typeof_, &cdata_base_,
          &ctype_type_, &checked_, &checked_dict_, &ffi_string_, &backend_string_, &backend_newp_,
          &backend_pointer_type_, &backend_sizeof_, &backend_address_of_, &backend_cast_,
          &backend_address_type_, &ffi_addressof_}) {
        Py_VISIT(ref->ptr());
    }
    for (const auto& [ctype, pointer_type] : pointer_types_) {
        Py_VISIT(ctype.ptr());
        Py_VISIT(pointer_type.ptr());
    }
    for (const CtypeAttrs& slot : ctype_attrs_) {
        Py_VISIT(slot.ctype.ptr());
        Py_VISIT(slot.float_cnames.ptr());
        Py_VISIT(slot.field_names.ptr());
        for (const py::object& attr : slot.attrs) {
            Py_VISIT(attr.ptr());
        }
    }
    for (const FieldType& slot : field_types_) {
        Py_VISIT(slot.record_ctype.ptr());
        Py_VISIT(slot.fieldname.ptr());
        Py_VISIT(slot.cache.ptr());
        Py_VISIT(slot.result.ptr());
    }
    return 0;
}

py::object Layer::ctype_attr(py::handle ctype, const rt::Name& name) {
    CtypeAttrs* slot = slot_of(ctype);
    if (!slot) {
        return rt::getattr(ctype, name);
    }
    // The name is recognised by its address, not its text. Anything but the first three falls to
    // index 3, which is meant for `length`: a fifth name would share that entry and could get the
    // wrong value back.
    size_t which = &name == &"kind"_n ? 0 : &name == &"cname"_n ? 1 : &name == &"item"_n ? 2 : 3;
    if (slot->ctype.ptr() == ctype.ptr() && slot->attrs[which]) {
        return slot->attrs[which];
    }
    // Errors (an `item` of a primitive type) are not kept: they raise anew.
    py::object value = rt::getattr(ctype, name);
    if (PyUnicode_CheckExact(value.ptr())) {
        // Equal text, compared by identity with the names the code uses.
        value = rt::interned(value);
    }
    // Tested again after the attribute was read, because another type, or an earlier lookup of
    // this one, may have filled the slot. Attributes already kept for the same type stay.
    if (slot->ctype.ptr() != ctype.ptr()) {
        *slot = CtypeAttrs{py::reinterpret_borrow<py::object>(ctype), {}, {}, {}};
    }
    slot->attrs[which] = value;
    return value;
}

py::object Layer::field_names(py::handle ctype) {
    CtypeAttrs* slot = slot_of(ctype);
    if (!slot) {
        return {};
    }
    if (slot->ctype.ptr() == ctype.ptr() && slot->field_names) {
        return slot->field_names;
    }
    py::object fields = rt::getattr(ctype, "fields"_n);
    // cffi gives None, not a list, for an opaque record. Nothing is kept then, so a type completed
    // later is asked again.
    if (!PyList_CheckExact(fields.ptr())) {
        return {};
    }
    py::tuple names(PyList_GET_SIZE(fields.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields.ptr()); ++i) {
        PyObject* pair = PyList_GET_ITEM(fields.ptr(), i);
        // The shape is checked before the unchecked item macro. A list like [("x", ...), ("y",
        // ...)] becomes ("x", "y"); a single odd entry discards the whole tuple.
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) {
            return {};
        }
        names[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 0));
    }
    if (slot->ctype.ptr() != ctype.ptr()) {
        *slot = CtypeAttrs{py::reinterpret_borrow<py::object>(ctype), {}, {}, {}};
    }
    slot->field_names = names;
    return names;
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
           PyType_IsSubtype(type, as_type(cdata_base_));
}

bool Layer::is_cffi(py::handle ffi) {
    // The class must be exactly `FFI`, since a subclass could override what `typeof` reads.
    if (!cdata_base_ || Py_TYPE(ffi.ptr()) != as_type(ffi_class_)) {
        return false;
    }
    py::object dict = dict_of(ffi);
    unsigned int class_tag = as_type(ffi_class_)->tp_version_tag;
    // The quick path: the last confirmed object, with the same dict object and nothing changed in
    // that dict, the class or the backend module since. The class's version tag changes when the
    // class is modified, and 0 means it has no valid tag, so 0 cannot prove anything.
    if (ffi.ptr() == checked_.ptr() && dict.ptr() == checked_dict_.ptr() && class_tag != 0 &&
        class_tag == checked_class_tag_ && rt::dict_stamp(dict.ptr()) == checked_dict_stamp_ &&
        rt::dict_stamp(backend_dict_.ptr()) == checked_backend_stamp_) {
        return true;
    }
    return check(ffi, dict);
}

// What FFI.typeof reads besides its argument: the method itself, the
// class's `CData` (cffi's data base once an FFI object exists), and the
// object's `_backend` with that module's `typeof`; none shadowed by the
// object's own dict.
bool Layer::check(py::handle ffi, py::handle dict) {
    // Forgotten first, so that a refusal or an exception below leaves no earlier approval for
    // is_cffi to find.
    checked_ = py::object();
    checked_dict_ = py::object();
    // The lookups through the class's attribute cache also give it a tag.
    if (!rt::getattr(ffi_class_, "typeof"_n).is(ffi_typeof_)) {
        return false;
    }
    // The probes below can run a key's __eq__, which may change the dicts or
    // the class: the answer is stamped with what they were before.
    rt::watch_dict(dict.ptr());
    rt::watch_dict(backend_dict_.ptr());
    uint64_t dict_stamp = rt::dict_stamp(dict.ptr());
    uint64_t backend_stamp = rt::dict_stamp(backend_dict_.ptr());
    unsigned int class_tag = as_type(ffi_class_)->tp_version_tag;
    py::object data_base = attribute_or_null(ffi_class_, "CData");
    // `typeof` is a plain function on the class, so an entry of that name in the object's own dict
    // would win over it.
    if (!data_base.is(cdata_base_) || has_key(dict, "typeof"_n) || has_key(dict, "CData"_n)) {
        return false;
    }
    // Both lookups give borrowed pointers, used only for comparison. Null means absent or failed,
    // and the error test below tells the two apart; after a failed first lookup the second is not
    // made.
    PyObject* backend = PyDict_GetItemWithError(dict.ptr(), "_backend"_n.str);
    PyObject* backend_typeof =
        backend ? PyDict_GetItemWithError(backend_dict_.ptr(), "typeof"_n.str) : nullptr;
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (backend != backend_.ptr() || backend_typeof != backend_typeof_.ptr()) {
        return false;
    }
    // If a probe changed something after the stamps were taken, the comparisons above may describe
    // a mixed state. The answer is then no, and the next call checks afresh.
    if (rt::dict_stamp(dict.ptr()) != dict_stamp ||
        rt::dict_stamp(backend_dict_.ptr()) != backend_stamp ||
        as_type(ffi_class_)->tp_version_tag != class_tag) {
        return false;
    }
    checked_ = py::reinterpret_borrow<py::object>(ffi);
    checked_dict_ = py::reinterpret_borrow<py::object>(dict);
    checked_dict_stamp_ = dict_stamp;
    checked_backend_stamp_ = backend_stamp;
    checked_class_tag_ = class_tag;
    // Without a valid class tag the answer is no, and is_cffi will not take the quick path on what
    // was stored here.
    return checked_class_tag_ != 0;
}

// FFI.string is `return self._backend.string(cdata, maxlen)`, maxlen -1.
py::object Layer::string(py::handle ffi, py::handle cdata) {
    if (ffi_string_ && backend_string_ && Py_TYPE(ffi.ptr()) == as_type(ffi_class_)) {
        py::object dict = dict_of(ffi);
        PyObject* backend = PyDict_GetItemWithError(dict.ptr(), "_backend"_n.str);
        if (!backend && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        // Covers each place a replacement could sit: the object's `_backend`, its own dict, the
        // class and the backend module. One mismatch leads to the ordinary method call below.
        if (backend == backend_.ptr() && !has_key(dict, "string"_n) &&
            rt::getattr(ffi_class_, "string"_n).is(ffi_string_) &&
            rt::getattr(backend_, "string"_n).is(backend_string_)) {
            return rt::call(backend_string_, cdata, py::int_(-1));
        }
    }
    return rt::call_method(ffi, "string"_n, cdata);
}

// Whether `ffi.method` is cffi's own `original` on cffi's own backend, as
// the module body found them: then what it does is known.
bool Layer::own_method(py::handle ffi, const rt::Name& method, const py::object& original) {
    // The test of `backend_` matters: with it null, an object lacking `_backend` would compare
    // null with null below and pass as cffi's own.
    if (!original || !backend_ || Py_TYPE(ffi.ptr()) != as_type(ffi_class_)) {
        return false;
    }
    py::object dict = dict_of(ffi);
    PyObject* backend = PyDict_GetItemWithError(dict.ptr(), "_backend"_n.str);
    if (!backend && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return backend == backend_.ptr() && !has_key(dict, method) &&
           rt::getattr(ffi_class_, method).is(original);
}

py::object Layer::pointer_type_of(py::handle ctype) {
    auto& [kept, pointer_type] =
        pointer_types_[(reinterpret_cast<uintptr_t>(ctype.ptr()) >> 4) % pointer_types_.size()];
    if (kept.ptr() != ctype.ptr()) {
        // Made before the slot is touched, so if the call raises, the old type and its pointer
        // type still belong together.
        py::object made = rt::call(backend_pointer_type_, ctype);
        kept = py::reinterpret_borrow<py::object>(ctype);
        pointer_type = std::move(made);
    }
    return pointer_type;
}

// FFI.addressof(cdata) is `rawaddressof(pointer type of typeof(cdata),
// cdata, 0)`, refusing a pointer; the pointer type it gets from its
// backend's `new_pointer_type`, which gives one object per type. A pointer,
// and anything that is not one of cffi's data objects, go to the method,
// which raises its own error.
py::object Layer::address_of_cdata(py::handle ffi, py::handle cdata) {
    // copies_memory comes first because it guarantees that the stored functions are not null, so a
    // name missing from the backend's dict cannot match. The last two lookups confirm that the
    // module still has the functions the layer recorded.
    if (copies_memory() && is_cdata(cdata) && own_method(ffi, "addressof"_n, ffi_addressof_) &&
        PyDict_GetItemWithError(backend_dict_.ptr(), "rawaddressof"_n.str) ==
            backend_address_of_.ptr() &&
        PyDict_GetItemWithError(backend_dict_.ptr(), "new_pointer_type"_n.str) ==
            backend_pointer_type_.ptr()) {
        py::object ctype = ctype_of(cdata);
        if (!ctype_attr(ctype, "kind"_n).equal(py::handle("pointer"_n))) {
            return rt::call(backend_address_of_, pointer_type_of(ctype), cdata, py::int_(0));
        }
    }
    // A failed dict lookup above only makes the condition false and leaves its error set. It has
    // to be raised before any further Python call is made.
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return rt::call_method(ffi, "addressof"_n, cdata);
}

py::object pointer_to(const rt::Frame& f, py::handle cdata) {
    py::object ffi = f.global("_ffi"_n);
    if (Layer* layer = f.state().layer) {
        return layer->address_of_cdata(ffi, cdata);
    }
    return rt::call_method(ffi, "addressof"_n, cdata);
}

py::object Layer::typeof(py::handle ffi, py::handle value) {
    // The cheap type test goes first. A str, which FFI.typeof parses as a C declaration, fails it
    // and goes to the method.
    if (is_cdata(value) && is_cffi(ffi)) {
        return rt::call(backend_typeof_, value);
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

bool stored_plainly(py::handle value) {
    // Exact types only: the layer reads a subclass's number through its
    // __float__ where the field takes another kind of number, and looks a
    // str up in an enum's names by its __hash__.
    PyObject* v = value.ptr();
    // PyBool_Check is exact as well, because bool cannot be subclassed. An instance of a class
    // derived from float gives false here, although it is a float.
    return PyLong_CheckExact(v) || PyBool_Check(v) || PyFloat_CheckExact(v) ||
           PyUnicode_CheckExact(v) || PyBytes_CheckExact(v);
}

bool stored_through_python(const rt::Frame& f, py::handle ctype, py::handle value) {
    if (stored_plainly(value) || ctype.is_none()) {
        return false;
    }
    py::object kind = ctype_attr(f, ctype, "kind"_n);
    // Takes an object with `__int__` as example: true for an int or enum type, false for a record
    // or pointer type. The plain number 5 has already returned false above.
    return kind.equal(py::handle("primitive"_n)) || kind.equal(py::handle("enum"_n));
}

py::object made_by_layer(const rt::Frame& f, py::handle ctype, py::handle value) {
    py::object ffi = f.global("_ffi"_n);
    // `getctype` with "*" gives the C name of the pointer type, such as "int *" for int, and `new`
    // allocates one value of it.
    py::object cell =
        rt::call_method(ffi, "new"_n, rt::call_method(ffi, "getctype"_n, ctype, py::str("*")));
    py::int_ first(0);
    // A refusal comes back as a null object with the Python error still set, not as a C++
    // exception, so the caller must test the result. A value whose `__int__` gives 7, stored in an
    // int cell, reads back as the int 7.
    if (PyObject_SetItem(cell.ptr(), first.ptr(), value.ptr()) < 0) {
        return {};
    }
    return rt::owned(PyObject_GetItem(cell.ptr(), first.ptr()));
}

uintptr_t address_of(py::handle ffi, py::handle cdata) {
    // Goes through the given `ffi`, so it needs no Layer. Unlike Layer::asked_address it does not
    // take the address of a record first, so the caller passes something that casts to an integer
    // itself.
    py::object address = rt::call_method(ffi, "cast"_n, py::str("uintptr_t"), cdata);
    return py::int_(address).cast<uintptr_t>();
}

} // namespace qz::marshal
