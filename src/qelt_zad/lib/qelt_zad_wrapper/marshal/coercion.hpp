// The checks and conversions a value passes before it is written into a C
// record or array, for C++ callers. The record wrappers coerce on every
// attribute write, and the text naming the target is wanted only for a
// message: here it is made on demand.
//
// The first group is what the module functions do (their bodies call these);
// other module functions they use are still reached through the module
// globals. The second group calls the module functions as module code does:
// through their globals, running the body directly while the global holds
// the module's own function, so a function a user rebound is seen.
#pragma once

#include "runtime/function.hpp"

#include <type_traits>

namespace qz::marshal {

// isinstance(value, type), subclasses included.
inline bool isinstance_of(py::handle value, PyTypeObject* type) {
    return py::isinstance(value, reinterpret_cast<PyObject*>(type));
}

// Makes the where text when it is needed. It refers to the callable it was
// made from, so make it from a lambda in the call and do not keep it.
class WhereFn {
  public:
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, WhereFn>)
    WhereFn(const F& make)
        : make_(&make), call_([](const void* context) -> py::object {
              return (*static_cast<const F*>(context))();
          }) {}

    py::object operator()() const { return call_(make_); }

  private:
    const void* make_;
    py::object (*call_)(const void*);
};

// _coerced_scalar(value, ctype, where)
py::object coerced_scalar(const rt::Frame& f, py::handle value, py::handle ctype,
                          const WhereFn& where);
// _coerced_sequence(value, ctype, where)
py::object coerced_sequence(const rt::Frame& f, py::handle value, py::handle ctype,
                            const WhereFn& where);
// _struct_ctype(ffi_struct)
py::object struct_ctype(const rt::Frame& f, py::handle ffi_struct);
// _field_ctype(ffi_struct, fieldname)
py::object field_ctype(const rt::Frame& f, py::handle ffi_struct, py::handle fieldname);
// _short(value, limit)
py::object short_text(py::handle value, Py_ssize_t limit = 120);

// `_coerced_scalar(value, ctype, where)` through the global.
py::object call_coerced_scalar(const rt::Frame& f, py::handle value, py::handle ctype,
                               const WhereFn& where);
// `_coerced_sequence(value, ctype, where)` through the global.
py::object call_coerced_sequence(const rt::Frame& f, py::handle value, py::handle ctype,
                                 const WhereFn& where);
// `_struct_ctype(ffi_struct)` through the global.
py::object call_struct_ctype(const rt::Frame& f, py::handle ffi_struct);
// `_field_ctype(ffi_struct, fieldname)` through the global.
py::object call_field_ctype(const rt::Frame& f, py::handle ffi_struct, py::handle fieldname);
// `_short(value)` through the global.
py::object call_short(const rt::Frame& f, py::handle value);
// Whether the global `_struct_ctype` holds the module's own function, which
// has no effect but its result.
bool struct_ctype_is_own(const rt::Frame& f);

} // namespace qz::marshal
