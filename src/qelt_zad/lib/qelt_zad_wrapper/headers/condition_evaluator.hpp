// Closed evaluators for header text: they know only literals and operators,
// look up no names and call nothing, so header text is never run as code.
#pragma once

#include "runtime/pybind_core.hpp"

#include <string>
#include <string_view>

namespace py = pybind11;

namespace qz::headers {

// Largest integer a condition may produce, in bits; a larger one (from a
// shift or a product, checked before it is computed) fails the evaluation.
constexpr Py_ssize_t condition_bits_max = 65536;
// Deepest nesting of parentheses a condition may use. Runs of prefix
// operators (not, +, -, ~) are evaluated without recursion and unbounded.
constexpr int condition_depth_max = 200;

// The code points of a Python text.
std::u32string to_u32(py::handle text);

// Evaluates a rewritten #if condition. Returns its truth, or false in
// `ok` when the text does not parse or cannot be evaluated.
bool evaluate_condition(std::u32string_view text, bool& ok);

// Largest integer a macro value may produce, in bits; beyond it the value
// evaluator raises OverflowError (keeping its decimal text within the
// interpreter's default integer-to-text limit, which declaration building's
// own int() of the text is subject to).
constexpr Py_ssize_t macro_value_bits_max = 8192;

// Evaluates the value run of an object-like #define and returns its text.
// Raises SyntaxError, NameError, TypeError or OverflowError.
py::str evaluate_macro_value(std::u32string_view text);

} // namespace qz::headers
