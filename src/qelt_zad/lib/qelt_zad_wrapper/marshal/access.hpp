// What the record wrapper's routing and the field accessor share: the
// accessor's operations as C++ functions (the methods of the accessor class
// run them too), and the test whether an accessor's class still holds them.
#pragma once

#include "runtime/python.hpp"

namespace qz::marshal {

// `accessor.__get__(aninstance)`, `accessor.__set__(aninstance, value)` and
// `accessor._to_python(aninstance)` as the accessor class defines them.
// `actualname` is the accessor's attribute of that name, read beforehand.
py::object read_field(const rt::Frame& f, py::handle accessor, py::handle actualname,
                      py::handle aninstance);
// `bare_accessor`: the accessor is of the module's own class, its dict
// holding `actualname` alone.
void write_field(const rt::Frame& f, py::handle accessor, py::handle actualname,
                 py::handle aninstance, py::handle value, bool bare_accessor = false);
py::object plain_field(const rt::Frame& f, py::handle accessor, py::handle actualname,
                       py::handle aninstance);

// When looking up `method` on `accessor` finds the accessor class's own
// function (the object is of that class, the class is as the module made
// it, the instance dict does not shadow the method), the accessor's
// `actualname`; otherwise a null object.
// `bare` tells whether the instance dict holds `actualname` alone, so that
// it shadows no method at all.
py::object own_method_actualname(const rt::Frame& f, py::handle accessor, const rt::Name& method,
                                 bool* bare = nullptr);

// `_ffi_struct_member(actualname)` through the module global.
py::object new_accessor(const rt::Frame& f, py::handle actualname);
// The same where the global holds the module's own class as the module made
// it, so that the call runs none of the caller's code; else a null object.
py::object new_plain_accessor(const rt::Frame& f, py::handle actualname);
// `_ffi_struct_wrap(ffi_struct, name_map)` through the module global.
py::object new_record_wrapper(const rt::Frame& f, py::handle ffi_struct, py::handle name_map);

// `aninstance._ffi_struct`, as the attribute routing gives it.
py::object record_of(const rt::Frame& f, py::handle aninstance);

// isinstance(value, cls), without asking `value` for its __class__ where
// that can only be its type.
bool is_instance(const rt::Frame& f, py::handle value, py::handle cls);

// The alias row of a record type: name_maps.get(<declared name>, {}). The
// layer names a record declared `typedef struct _X {...} X` either "X" or
// "struct _X"; both select the row "X".
py::object alias_row(const rt::Frame& f, py::handle cname);

} // namespace qz::marshal
