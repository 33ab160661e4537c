// Names the function bodies look up (globals, attributes, dict keys) as
// interned str objects made once, the first time each is used. A lookup
// with an interned name hashes nothing and hits the type attribute cache,
// where a lookup by C string builds and hashes a new str at every call.
//
//     f.global("C"_n), result.attr("ErrorCode"_n)
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace py = pybind11;

namespace qz::rt {

// A string literal usable as a template argument.
template <size_t N> struct Fixed {
    char text[N];
    consteval Fixed(const char (&literal)[N]) { std::copy_n(literal, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// The interned str of `S`, owned for the life of the process (the module
// does not support several interpreters). Only touched with the GIL held.
template <Fixed S> py::handle name() {
    static PyObject* interned = nullptr;
    if (!interned) {
        interned = PyUnicode_InternFromString(S.text);
        if (!interned) {
            throw py::error_already_set();
        }
    }
    return interned;
}

inline namespace literals {
template <Fixed S> py::handle operator""_n() {
    return name<S>();
}
} // namespace literals

} // namespace qz::rt
