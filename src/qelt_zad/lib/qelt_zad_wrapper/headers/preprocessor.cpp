// The header reader's small preprocessor: predefined platform macros,
// #if conditions and the selection of active conditional branches.
#include "headers/condition_evaluator.hpp"
#include "headers/definitions.hpp"
#include "runtime/python.hpp"

#include <string>
#include <vector>
#include "runtime/pybind_made.hpp"

#include <pybind11/pybind11.h>

#include "runtime/pybind_made_end.hpp"

namespace qz::headers {
namespace {

using rt::Frame;

// A falsy `system`, such as None, falls back to the module's `_SYSTEM`. Any name other than
// Windows or Darwin gets the Linux macros. Each call builds a new dict, which the branch selection
// then changes freely.
py::object platform_macros(const Call<"system">& f) {
    py::object system = py::reinterpret_borrow<py::object>(f.arg<"system">());
    if (!rt::truthy(system)) {
        system = f.global("_SYSTEM"_n);
    }
    py::dict macros;
    macros["__STDC__"] = "1";
    if (system.equal(py::str("Windows"))) {
        macros["_WIN32"] = "1";
        macros["_MSC_VER"] = "1900";
    } else {
        macros["__GNUC__"] = "4";
        if (system.equal(py::str("Darwin"))) {
            macros["__APPLE__"] = "1";
        } else {
            macros["__linux__"] = "1";
        }
    }
    return macros;
}

// Replacement function for `defined NAME` and `defined(NAME)`.
py::cpp_function defined_in(py::dict macros) {
    // The capture shares the caller's dict rather than copying it.
    return py::cpp_function([macros](py::object match) -> py::str {
        return macros.contains(match.attr("group"_n)(1)) ? "1" : "0";
    });
}

// Rewrites the C condition step by step into Python-like text for evaluate_condition. With the
// Windows macros, `defined(_WIN32) && _MSC_VER >= 1900` becomes `1 and 1900 >= 1900`, extra spaces
// aside.
py::object eval_cond(const Call<"expr", "macros">& f) {
    py::object re = f.global("re"_n);
    py::object sub = re.attr("sub"_n);
    py::object expr = py::reinterpret_borrow<py::object>(f.arg<"expr">());
    auto macros = py::reinterpret_borrow<py::object>(f.arg<"macros">());

    // Block comments go first: a `//` inside one would otherwise cut off the rest of the
    // condition.
    expr = sub(R"(/\*.*?\*/)", " ", expr);
    expr = sub(R"(//.*)", "", expr);
    // Must precede the name substitution, which would turn `defined(X)` into `0(0)`.
    expr = sub(R"(\bdefined\s*\(\s*(\w+)\s*\))", defined_in(macros), expr);
    expr = sub(R"(\bdefined\s+(\w+))", defined_in(macros), expr);
    py::object fullmatch = re.attr("fullmatch"_n);
    // A name stands for its value when that is a plain decimal integer,
    // else for 0; values are never expanded further.
    auto value = py::cpp_function([macros, fullmatch](py::object match) -> py::object {
        py::object name = match.attr("group"_n)(0);
        // An unknown name gives 0, and so does a value such as `(4)` or `4U`.
        py::object text = py::str(macros.attr("get"_n)(name, "0")).attr("strip"_n)();
        if (rt::truthy(fullmatch(R"([+-]?\d+)", text))) {
            return text;
        }
        return py::str("0");
    });
    // The lookbehind keeps letters inside a number, as in `10UL` or `0x10`, from being taken for
    // names.
    expr = sub(R"((?<![\w.])[A-Za-z_]\w*)", value, expr);
    expr = sub(R"((?<=\d)[uUlL]+\b)", "", expr);
    // Shields `!=` while `!` is replaced; otherwise `1 != 2` would become `1 not = 2`. The
    // explicit size is needed because the text starts with a NUL.
    const char placeholder[] = {'\0', 'n', 'e', '\0'};
    py::str ne(placeholder, sizeof placeholder);
    expr = expr.attr("replace"_n)("!=", ne);
    expr = expr.attr("replace"_n)("&&", " and ");
    expr = expr.attr("replace"_n)("||", " or ");
    expr = expr.attr("replace"_n)("!", " not ");
    expr = expr.attr("replace"_n)(ne, "!=");

    bool ok = false;
    bool truth = evaluate_condition(to_u32(expr), ok);
    // Whatever cannot be evaluated counts as true.
    return py::bool_(!ok || truth);
}

// Walks the lines once, so a condition sees only the macros defined or undefined in active lines
// above it.
py::object select_platform_branches(const Call<"lines", "system">& f) {
    py::dict macros = f.global("_platform_macros"_n)(f.arg<"system">());
    py::object cond_re = f.global("_COND_RE"_n);
    py::object define_re = f.global("_DEFINE_RE"_n);
    py::object undef_re = f.global("_UNDEF_RE"_n);
    py::object eval = f.global("_eval_cond"_n);

    // One open conditional: `active` says whether its current branch is kept, `taken` whether a
    // branch has already been chosen, `parent` whether the surrounding code was active when it
    // opened.
    struct Group {
        bool active;
        bool taken;
        bool parent;
    };
    std::vector<Group> stack;
    // True with no group open, so lines outside conditionals are kept.
    auto active = [&stack] {
        for (const Group& group : stack) {
            if (!group.active) {
                return false;
            }
        }
        return true;
    };

    py::list kept;
    for (py::handle line : f.arg<"lines">()) {
        py::object cond = cond_re.attr("match"_n)(line);
        if (!cond.is_none()) {
            std::string word = py::str(cond.attr("group"_n)(1));
            py::object expr = cond.attr("group"_n)(2);
            if (word == "if" || word == "ifdef" || word == "ifndef") {
                bool parent = active();
                bool taken;
                if (word == "if") {
                    taken = rt::truthy(eval(expr, macros));
                } else {
                    py::list words = expr.attr("split"_n)();
                    py::object name = py::str("");
                    if (!words.empty()) {
                        name = words[0];
                    }
                    // The comparison inverts the test for `ifndef`: an absent name gives false ==
                    // false, hence taken.
                    taken = macros.contains(name) == (word == "ifdef");
                }
                stack.push_back({parent && taken, taken, parent});
            } else if (!stack.empty()) {
                // An `elif`, `else` or closing directive with no group open is dropped without
                // effect.
                Group& top = stack.back();
                if (word == "elif") {
                    // Once a branch is taken, later conditions are not even evaluated. For `#if
                    // 0`, `#elif 1`, `#else`, only the middle branch is kept.
                    bool branch = !top.taken && rt::truthy(eval(expr, macros));
                    top.active = top.parent && branch;
                    top.taken = top.taken || branch;
                } else if (word == "else") {
                    top.active = top.parent && !top.taken;
                    top.taken = true;
                } else {
                    stack.pop_back();
                }
            }
            continue;
        }
        // Comes before the define handling, so a skipped branch cannot change the macros.
        if (!active()) {
            continue;
        }
        py::object define = define_re.attr("match"_n)(line);
        if (!define.is_none()) {
            py::object value = define.attr("group"_n)(2);
            // A define without a value counts as 1, so `#if NAME` holds after it.
            macros[define.attr("group"_n)(1)] =
                rt::truthy(value) ? value.attr("strip"_n)() : py::str("1");
        } else {
            py::object undef = undef_re.attr("match"_n)(line);
            if (!undef.is_none()) {
                // The None default lets an undefined name be undefined again without a KeyError.
                macros.attr("pop"_n)(undef.attr("group"_n)(1), py::none());
            }
        }
        // Active define and undef lines are themselves kept; conditional directives are not.
        kept.append(line);
    }
    return kept;
}

} // namespace

void define_preprocessor(py::handle module) {
    rt::def<platform_macros>(module, "_platform_macros", py::make_tuple(py::none()));
    rt::def<eval_cond>(module, "_eval_cond");
    rt::def<select_platform_branches>(module, "_select_platform_branches",
                                      py::make_tuple(py::none()));
}

} // namespace qz::headers
