// Turning the retained lines of the API headers into the declaration
// bundle: object-like macros with their evaluated values, declaration lines
// with the macros replaced, and the enumeration type names.
#include "headers/condition_evaluator.hpp"
#include "headers/definitions.hpp"
#include "runtime/python.hpp"

namespace qz::headers {
namespace {

using rt::Frame;

py::object cdefines(const Frame& f) {
    py::object search = f.global("re").attr("search");
    py::dict defs;
    for (py::handle line : f.arg(0)) {
        py::object match = search(R"(#define\s+([A-Z]\w*)\s+([0-9A-Za-z."\-* ]+))", line);
        if (!match.is_none()) {
            defs[match.attr("group")(1)] = evaluate_macro_value(to_u32(match.attr("group")(2)));
        }
    }
    return defs;
}

py::object ccode(const Frame& f) {
    py::object search = f.global("re").attr("search");
    auto defs = py::reinterpret_borrow<py::object>(f.arg(1));
    py::list code;
    for (py::handle item : f.arg(0)) {
        auto line = py::reinterpret_borrow<py::object>(item);
        // Preprocessor lines, anything mentioning extern (the C++ linkage
        // guards), line comments and lone closing braces carry nothing the
        // foreign-function layer should see.
        if (!search(R"(^\s*#)", line).is_none() || !search("extern", line).is_none() ||
            !search(R"(^\s*//)", line).is_none() || !search(R"(^\s*}\s*$)", line).is_none()) {
            continue;
        }
        for (py::handle entry : defs.attr("items")()) {
            auto pair = py::reinterpret_borrow<py::tuple>(entry);
            line = line.attr("replace")(pair[0], pair[1]);
        }
        code.append(line);
    }
    return code;
}

py::object enum_names(const Frame& f) {
    py::object match = f.global("re").attr("match");
    auto lines = py::reinterpret_borrow<py::object>(f.arg(0));
    Py_ssize_t count = py::len(lines);
    py::list names;
    py::str opener("typedef enum");
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!rt::truthy(py::object(lines[py::int_(i)]).attr("__contains__")(opener))) {
            continue;
        }
        for (Py_ssize_t j = i; j < count; ++j) {
            py::object closing = match(R"(\s*}\s*(\w+)\s*;)", lines[py::int_(j)]);
            if (!closing.is_none()) {
                names.append(closing.attr("group")(1));
                break;
            }
        }
    }
    return names;
}

py::object parse_headers(const Frame& f) {
    py::object re = f.global("re");
    py::object read_header = f.global("_read_header");
    py::object select = f.global("_select_platform_branches");
    py::object cdefines_fn = f.global("_cdefines");
    py::object ccode_fn = f.global("_ccode");
    py::object enum_names_fn = f.global("_enum_names");

    py::dict defs;
    py::list lines;
    py::list enums;
    for (py::handle path : f.arg(0)) {
        py::object lns = select(read_header(path), f.arg(1));
        py::dict thisdef = cdefines_fn(lns);
        // The export macro is empty where the layer reads the declarations.
        thisdef["ZADCLIENTAPI_API"] = "";
        defs.attr("update")(thisdef);
        lines.attr("extend")(ccode_fn(lns, defs));
        enums.attr("extend")(enum_names_fn(lns));
    }

    // "} T, *PT;" declares the record and its pointer type at once; the
    // layer is given them as two declarations.
    py::object split_at_start = re.attr("match");
    py::object pointer_pattern = py::str(R"((?P<type>\w+)\s*,\s*\*(?P<pointer>P(?P=type));)");
    py::list api;
    for (py::handle line : lines) {
        py::object match =
            split_at_start(py::str(R"(^(\W*))") + pointer_pattern, line);
        if (match.is_none()) {
            api.append(line);
            continue;
        }
        api.append(re.attr("sub")(pointer_pattern, R"(\1;)", line));
        api.append(py::str("typedef ") + match.attr("group")("type") + py::str(" *") +
                   match.attr("group")("pointer") + py::str(";"));
    }

    py::object to_int = f.global("int");
    py::dict ndefs;
    for (py::handle entry : defs.attr("items")()) {
        auto pair = py::reinterpret_borrow<py::tuple>(entry);
        try {
            ndefs[pair[0]] = to_int(pair[1]);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
            ndefs[pair[0]] = pair[1];
        }
    }
    return py::make_tuple(py::str("\n").attr("join")(api), ndefs, enums);
}

} // namespace

void define_declaration_building(py::handle module) {
    rt::def(module, {"_cdefines", "_cdefines", {"lns"}, cdefines});
    rt::def(module, {"_ccode", "_ccode", {"lns", "defs"}, ccode});
    rt::def(module, {"_enum_names", "_enum_names", {"lns"}, enum_names});
    rt::def(module,
            {"_parse_headers", "_parse_headers", {"header_files", "system"}, parse_headers},
            py::make_tuple(py::none()));
}

} // namespace qz::headers
