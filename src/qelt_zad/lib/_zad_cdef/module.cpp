// qelt_zad.lib._zad_cdef: the client API's declarations, stored so the main
// module works where no API header files are installed.
#include "declarations.hpp"

#include <pybind11/pybind11.h>

#include <map>
#include <string>
#include <string_view>

namespace py = pybind11;

namespace {

using namespace qz::zad_cdef;

// Builds a new dict on each call, so changing one platform's macros from Python leaves the others
// alone.
py::dict macro_table(const Platform& platform) {
    py::dict defs;
    for (size_t i = 0; i < platform.macro_count; ++i) {
        const Macro& macro = platform.macros[i];
        if (macro.is_int) {
            // Parsing through Python gives an int of unbounded size. A null result means a Python
            // error is already set, which the throw carries up to module_exec.
            PyObject* value = PyLong_FromString(macro.value, nullptr, 10);
            if (!value) {
                throw py::error_already_set();
            }
            // PyLong_FromString returns a new reference, and stealing it hands that reference over
            // without raising the count again.
            defs[macro.name] = py::reinterpret_steal<py::object>(value);
        } else {
            defs[macro.name] = py::str(macro.value);
        }
    }
    return defs;
}

void bind_all(PyObject* m) {
    py::dict source_headers_dict;
    for (size_t i = 0; i < source_header_count; ++i) {
        source_headers_dict[source_headers[i].header] = source_headers[i].sha256;
    }

    // Records share equal texts (one object each), never their tables.
    std::map<const char*, py::str> texts;
    py::dict by_platform;
    for (size_t i = 0; i < platform_count; ++i) {
        const Platform& platform = platforms[i];
        // The key is the pointer, not the characters, so platforms share one string object only
        // when their records point at the same middle text.
        auto found = texts.find(platform.cdef_middle);
        if (found == texts.end()) {
            std::string text;
            // Reserving the full length first avoids regrowing the buffer during the three
            // appends, which use stored lengths rather than looking for a NUL.
            text.reserve(text_parts.head_length + platform.cdef_middle_length +
                         text_parts.tail_length);
            text.append(text_parts.head, text_parts.head_length);
            text.append(platform.cdef_middle, platform.cdef_middle_length);
            text.append(text_parts.tail, text_parts.tail_length);
            found = texts.emplace(platform.cdef_middle, py::str(text)).first;
        }
        py::list enums;
        for (size_t e = 0; e < platform.enum_count; ++e) {
            enums.append(py::str(platform.enums[e]));
        }
        py::dict record;
        record["cdef"] = found->second;
        record["defs"] = macro_table(platform);
        record["enums"] = enums;
        by_platform[platform.system] = record;
    }

    // The interpreter owns the module object, so it is borrowed here.
    py::module_ module = py::reinterpret_borrow<py::module_>(m);
    module.attr("SOURCE_HEADERS") = source_headers_dict;
    module.attr("BY_PLATFORM") = by_platform;
    module.attr("__test__") = py::dict();
}

// Called by the interpreter through a C function pointer, so no exception may escape. Python
// errors are caught first and restored with their own type; other standard exceptions become
// SystemError. Returning -1 makes the import fail.
int module_exec(PyObject* m) {
    try {
        bind_all(m);
    } catch (py::error_already_set& e) {
        e.restore();
        return -1;
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
        return -1;
    }
    return 0;
}

// The conditional slots are included only where the Python headers define them. They declare that
// subinterpreters are unsupported and that the module relies on the GIL. The zero entry ends the
// list and must stay last.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_zad_cdef", nullptr, 0,       nullptr,
    module_slots,          nullptr,     nullptr, nullptr,
};

} // namespace

// Returns the definition rather than a finished module: with multi-phase initialisation the
// interpreter creates the module and then runs module_exec, which fills it.
PyMODINIT_FUNC PyInit__zad_cdef() {
    return PyModuleDef_Init(&module_def);
}
