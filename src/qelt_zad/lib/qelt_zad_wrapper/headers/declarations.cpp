// Turning the retained lines of the API headers into the declaration
// bundle: object-like macros with their evaluated values, declaration lines
// with the macros replaced, and the enumeration type names.
#include "headers/condition_evaluator.hpp"
#include "headers/definitions.hpp"
#include "runtime/python.hpp"

namespace qz::headers {
namespace {

using rt::Frame;

// Builds a dict from macro name to evaluated text. The name must start with a capital letter and
// be followed by whitespace and a value, so function-like and valueless defines do not match and
// are left out. An error raised by the evaluator is not caught here and ends the whole parse.
py::object cdefines(const Call<"lns">& f) {
    py::object search = f.global("re"_n).attr("search"_n);
    py::dict defs;
    for (py::handle line : f.arg<"lns">()) {
        // The value run stops at the first character outside the class: "#define MAX_LEN 16 //
        // bytes" captures "16 ", since the slash is not in it.
        py::object match = search(R"(#define\s+([A-Z]\w*)\s+([0-9A-Za-z."\-* ]+))", line);
        if (!match.is_none()) {
            defs[match.attr("group"_n)(1)] = evaluate_macro_value(to_u32(match.attr("group"_n)(2)));
        }
    }
    return defs;
}

// Filters one header's lines and substitutes macros in those kept. The input list is left
// unchanged, because parse_headers hands it to enum_names afterwards.
py::object ccode(const Call<"lns", "defs">& f) {
    py::object search = f.global("re"_n).attr("search"_n);
    auto defs = py::reinterpret_borrow<py::object>(f.arg<"defs">());
    py::list code;
    for (py::handle item : f.arg<"lns">()) {
        auto line = py::reinterpret_borrow<py::object>(item);
        // Preprocessor lines, anything mentioning extern (the C++ linkage
        // guards), line comments and lone closing braces carry nothing the
        // foreign-function layer should see.
        if (!search(R"(^\s*#)", line).is_none() || !search("extern", line).is_none() ||
            !search(R"(^\s*//)", line).is_none() || !search(R"(^\s*}\s*$)", line).is_none()) {
            continue;
        }
        for (py::handle entry : defs.attr("items"_n)()) {
            auto pair = py::reinterpret_borrow<py::tuple>(entry);
            // Replacement works on plain text in dict order, so the result of one macro is input
            // to the next.
            line = line.attr("replace"_n)(pair[0], pair[1]);
        }
        code.append(line);
    }
    return code;
}

// Scans forward from each "typedef enum" line to the first line that starts with a closing brace,
// a name and a semicolon; "} Mode;" yields "Mode". An opener with no such line after it adds no
// name.
py::object enum_names(const Call<"lns">& f) {
    py::object match = f.global("re"_n).attr("match"_n);
    auto lines = py::reinterpret_borrow<py::object>(f.arg<"lns">());
    Py_ssize_t count = py::len(lines);
    py::list names;
    py::str opener("typedef enum");
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!rt::truthy(py::object(lines[py::int_(i)]).attr("__contains__"_n)(opener))) {
            continue;
        }
        for (Py_ssize_t j = i; j < count; ++j) {
            py::object closing = match(R"(\s*}\s*(\w+)\s*;)", lines[py::int_(j)]);
            if (!closing.is_none()) {
                names.append(closing.attr("group"_n)(1));
                break;
            }
        }
    }
    return names;
}

py::object parse_headers(const Call<"header_files", "system">& f) {
    py::object re = f.global("re"_n);
    py::object read_header = f.global("_read_header"_n);
    py::object select = f.global("_select_platform_branches"_n);
    py::object cdefines_fn = f.global("_cdefines"_n);
    py::object ccode_fn = f.global("_ccode"_n);
    py::object enum_names_fn = f.global("_enum_names"_n);

    py::dict defs;
    py::list lines;
    py::list enums;
    for (py::handle path : f.arg<"header_files">()) {
        py::object lns = select(read_header(path), f.arg<"system">());
        py::dict thisdef = cdefines_fn(lns);
        // The export macro is empty where the layer reads the declarations.
        thisdef["ZADCLIENTAPI_API"] = "";
        // Merging comes before ccode_fn so that a header's own macros apply to its declarations.
        // Since defs accumulates, a header also sees macros of the headers before it, never of
        // later ones; the order of header_files therefore matters.
        defs.attr("update"_n)(thisdef);
        lines.attr("extend"_n)(ccode_fn(lns, defs));
        enums.attr("extend"_n)(enum_names_fn(lns));
    }

    // "} T, *PT;" declares the record and its pointer type at once; the
    // layer is given them as two declarations.
    py::object split_at_start = re.attr("match"_n);
    // The back-reference accepts only a pointer name that is P plus the type name: "} MSG, *PMSG;"
    // becomes "} MSG;" and "typedef MSG *PMSG;", while "} MSG, *LPMSG;" is kept whole.
    py::object pointer_pattern = py::str(R"((?P<type>\w+)\s*,\s*\*(?P<pointer>P(?P=type));)");
    py::list api;
    for (py::handle line : lines) {
        py::object match = split_at_start(py::str(R"(^(\W*))") + pointer_pattern, line);
        if (match.is_none()) {
            api.append(line);
            continue;
        }
        // Here \1 is the type, because this pattern lacks the prefix group used in the match
        // above; that match has to read its groups by name.
        api.append(re.attr("sub"_n)(pointer_pattern, R"(\1;)", line));
        api.append(py::str("typedef ") + match.attr("group"_n)("type") + py::str(" *") +
                   match.attr("group"_n)("pointer") + py::str(";"));
    }

    py::object to_int = f.global("int"_n);
    py::dict ndefs;
    for (py::handle entry : defs.attr("items"_n)()) {
        auto pair = py::reinterpret_borrow<py::tuple>(entry);
        try {
            // Whatever int() rejects with ValueError stays text: "16" becomes 16, while "1.5" and
            // the empty export macro are kept as they are.
            ndefs[pair[0]] = to_int(pair[1]);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
            ndefs[pair[0]] = pair[1];
        }
    }
    return py::make_tuple(py::str("\n").attr("join"_n)(api), ndefs, enums);
}

} // namespace

// parse_headers finds the other three through these module names, so a rename must be made in both
// places.
void define_declaration_building(py::handle module) {
    rt::def<cdefines>(module, "_cdefines");
    rt::def<ccode>(module, "_ccode");
    rt::def<enum_names>(module, "_enum_names");
    rt::def<parse_headers>(module, "_parse_headers", py::make_tuple(py::none()));
}

} // namespace qz::headers
