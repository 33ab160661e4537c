// Names the function bodies look up (globals, attributes, dict keys) as
// interned str objects made once, the first time each is used. A lookup
// with an interned name hashes nothing and hits the type attribute cache,
// where a lookup by C string builds and hashes a new str at every call.
//
//     f.global("C"_n), result.attr("ErrorCode"_n)
#pragma once

#include "runtime/pybind_core.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace py = pybind11;

namespace qz::rt {

// A string literal usable as a template argument.
template <size_t N> struct Fixed {
    char text[N];
    consteval Fixed(const char (&literal)[N]) { std::copy_n(literal, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// An interned str, with a small number of its own that indexes the
// per-module cache of global lookups.
struct Name {
    PyObject* str;
    uint32_t id;
    operator py::handle() const { return str; }
};

// Interns `text` and numbers it; the object lives for the process (the
// module does not support several interpreters).
Name make_name(const char* text);

template <Fixed S> const Name& name() {
    // Made with the GIL held; a failed attempt is retried at the next use.
    static const Name made = make_name(S.text);
    return made;
}

inline namespace literals {
template <Fixed S> const Name& operator""_n() {
    return name<S>();
}
} // namespace literals

} // namespace qz::rt
