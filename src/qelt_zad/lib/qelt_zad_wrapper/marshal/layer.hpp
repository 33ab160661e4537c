// The cffi layer as the marshalling meets it at every attribute access:
// `_ffi.typeof(value)` is a Python method of cffi that, for one of cffi's
// own data objects, hands the object to its C backend. While `_ffi` is
// cffi's FFI object as cffi made it, the backend can be asked directly;
// whatever else `_ffi` is (replaced, given a `typeof` of its own) is called
// as it is.
#pragma once

#include "runtime/globals.hpp"
#include "runtime/python.hpp"

#include <array>
#include <cstdint>

namespace qz::marshal {

class Layer {
  public:
    // Looks at the FFI class and the backend as the module body finds them.
    explicit Layer(py::handle cffi_module);
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // Whether `ffi` is cffi's own FFI object, unchanged in what `typeof`
    // reads: then its `typeof` raises TypeError for any value that is not a
    // str or one of cffi's data objects.
    bool is_cffi(py::handle ffi);
    // `ffi.string(cdata)`. Where that is cffi's own method on cffi's own
    // backend, the backend is asked directly, with no Python code run: a
    // Ctrl-C that arrived during a library call then stays pending past a
    // refusal's message, also in a finaliser.
    py::object string(py::handle ffi, py::handle cdata);
    // Whether `value` is one of cffi's data objects.
    bool is_cdata(py::handle value) const;
    // `ffi.typeof(value)`.
    py::object typeof(py::handle ffi, py::handle value);
    // The C type of one of cffi's data objects (`is_cdata`), as cffi's own
    // `typeof` gives it.
    py::object ctype_of(py::handle cdata);
    // `ctype.<name>` for `kind`, `cname`, `item` or `length`. cffi's type
    // objects never change, and their getters build a new object at every
    // read (a str for `kind` and `cname`): the first answer is kept.
    py::object ctype_attr(py::handle ctype, const rt::Name& name);
    // The field names of a record type in declaration order, the first of
    // each pair `ctype.fields` gives: a tuple, kept (cffi builds that list
    // anew at every read, from fields that never change). A null object for
    // a type that is not cffi's or has no field list.
    py::object field_names(py::handle ctype);
    // Whether a type takes integers depends on its kind and name and on the
    // float names it is judged by: kept per type while those are one and the
    // same tuple of str, which cannot change. -1: not known.
    int known_is_integer(py::handle ctype, py::handle float_cnames) const;
    void keep_is_integer(py::handle ctype, py::handle float_cnames, bool is_integer);

    // The field type `_field_ctype(record, fieldname)` gave, by the record's
    // C type (a record's type decides the answer, and holding the type
    // keeps no record alive), kept with what it rests on: the module globals
    // (which name the functions and the cache dict) and the cache dict's
    // content. A null object: not known.
    struct FieldTypeBasis {
        rt::Stamp globals;
        PyObject* cache;
        uint64_t cache_stamp;
    };
    py::object known_field_ctype(py::handle record_ctype, py::handle fieldname,
                                 const FieldTypeBasis& now) const;
    void keep_field_ctype(py::handle record_ctype, py::handle fieldname,
                          const FieldTypeBasis& basis, py::handle result);
    // Drops every kept field type, as Initialize empties the cache dict.
    void forget_field_ctypes();

    // Whether the layer can copy its data objects' memory (the calls below).
    bool copies_memory() const { return bool(backend_newp_); }
    // The memory one of cffi's data objects stands for: a record's, an
    // array's, or what a pointer points to. Runs no Python, but may
    // allocate: taken before the memory's lease is checked.
    char* data_of(py::handle cdata);
    // sizeof(ctype), for one of cffi's types.
    Py_ssize_t size_of(py::handle ctype);
    // A new zeroed cell of `ctype` that the layer owns: an array for an
    // array type, else a pointer to one value.
    py::object new_cell(py::handle ctype);
    // `ffi.addressof(cdata)`. Where that is cffi's own method on cffi's own
    // backend, the backend is asked directly, with the pointer type kept per
    // type: cffi's method takes its FFI object's lock at every call, which
    // the code a signal handler or finaliser interrupts may hold.
    py::object address_of_cdata(py::handle ffi, py::handle cdata);

    int traverse(visitproc visit, void* arg) const;

  private:
    bool check(py::handle ffi, py::handle dict);
    bool own_method(py::handle ffi, const rt::Name& method, const py::object& original);
    py::object pointer_type_of(py::handle ctype);
    void find_ctype_offset();
    void find_data_offset();
    uintptr_t asked_address(py::handle cdata);
    void forget_ctypes();

    py::object ffi_class_;
    py::object ffi_typeof_;
    py::object ffi_string_;
    py::object ffi_addressof_;
    py::object backend_string_;
    py::object backend_;
    py::object backend_dict_;
    py::object backend_typeof_;
    py::object cdata_base_;
    py::object ctype_type_;
    // Where cffi's data objects hold their C type, when a sample confirmed
    // it; 0: asked of `typeof`.
    Py_ssize_t ctype_offset_ = 0;
    // Where they hold the address of their memory, likewise; 0: asked of
    // the backend.
    Py_ssize_t data_offset_ = 0;
    py::object backend_newp_;
    py::object backend_pointer_type_;
    py::object backend_sizeof_;
    py::object backend_address_of_;
    py::object backend_cast_;
    py::object backend_address_type_;
    // By type object (kept alive here), in a slot chosen by its address; a
    // type that lands on a taken slot takes it over.
    struct CtypeAttrs {
        py::object ctype;
        std::array<py::object, 4> attrs;
        py::object field_names;
        py::object float_cnames;
        bool is_integer = false;
        // Beside the flag, so that a slot stays one cache line: every
        // attribute access reads one.
        int32_t size = -1;
    };
    CtypeAttrs* slot_of(py::handle ctype);
    const CtypeAttrs* slot_of(py::handle ctype) const;
    std::array<CtypeAttrs, 512> ctype_attrs_;

    struct FieldType {
        py::object record_ctype;
        py::object fieldname;
        py::object cache;
        py::object result;
        rt::Stamp globals;
        uint64_t cache_stamp = 0;
    };
    std::array<FieldType, 256> field_types_;
    // The pointer type of a type, by the type's address, as
    // `backend_pointer_type_` made it (cffi keeps one per type too).
    std::array<std::pair<py::object, py::object>, 64> pointer_types_;
    FieldType& field_type_slot(py::handle record_ctype, py::handle fieldname);
    const FieldType& field_type_slot(py::handle record_ctype, py::handle fieldname) const;
    // The last FFI object found to be cffi's own, with what that answer
    // rests on.
    py::object checked_;
    py::object checked_dict_;
    uint64_t checked_dict_stamp_ = 0;
    uint64_t checked_backend_stamp_ = 0;
    unsigned int checked_class_tag_ = 0;
};

// `_ffi.typeof(value)` with the module's `_ffi` as it is now.
py::object layer_typeof(const rt::Frame& f, py::handle value);
// `ctype.<name>`, for `kind`, `cname`, `item` and `length`.
py::object ctype_attr(const rt::Frame& f, py::handle ctype, const rt::Name& name);
// Values the layer stores into a field without running Python of theirs.
bool stored_plainly(py::handle value);
// Whether the layer may run the value's own Python (its __int__ or
// __float__) to store it into a field or element of type `ctype` (or None,
// a type unknown).
bool stored_through_python(const rt::Frame& f, py::handle ctype, py::handle value);
// `value` as the layer makes it for a field or element of type `ctype`: the
// layer stores it into a new cell of that type, which runs the value's
// Python and raises the layer's own errors, and the cell's content is read
// back. Null, with the layer's error set, when the layer refuses it.
py::object made_by_layer(const rt::Frame& f, py::handle ctype, py::handle value);
// `int(ffi.cast("uintptr_t", cdata))`: the address a pointer, array or
// function of the layer stands for.
uintptr_t address_of(py::handle ffi, py::handle cdata);
// `_ffi.addressof(cdata)` with the module's `_ffi` as it is now, through
// the layer's own path where it can (see Layer::address_of_cdata).
py::object pointer_to(const rt::Frame& f, py::handle cdata);

} // namespace qz::marshal
