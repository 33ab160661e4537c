// Entry point and module body of qelt_zad.lib.qelt_zad_wrapper. The body
// runs once per import, statement after statement; a definition exists only
// from its place on, so the order below is part of the module's behaviour.
#include "bootstrap/definitions.hpp"
#include "headers/definitions.hpp"
#include "marshal/definitions.hpp"
#include "marshal/layer.hpp"
#include "marshal/record_copy.hpp"
#include "marshal/wrappers.hpp"
#include "runtime/class_guard.hpp"
#include "runtime/connections.hpp"
#include "session/definitions.hpp"
#include "runtime/globals.hpp"
#include "runtime/lease.hpp"
#include "runtime/leased_iterator.hpp"
#include "runtime/python.hpp"
#include "runtime/state.hpp"

namespace {

using namespace qz;
using rt::bind;

// Each name goes through `bind` into the module and is read back later through `g`, the same
// module's dictionary. That is why `g["time"]` near the end works: the loop above it has already
// bound `time`.
void bind_imports(py::handle m, py::dict g) {
    for (const char* name : {"sys", "re", "os", "os.path", "cffi", "math"}) {
        // `import os.path` binds the top-level package `os` again.
        py::object top = rt::import_name(g, name);
        std::string bound(name);
        // Only the part before the first dot is bound. For "os.path" `find` gives 2, so "os" is
        // bound a second time to the same package; for "sys" there is no dot, `find` gives `npos`
        // and `substr` keeps the whole name.
        bind(m, bound.substr(0, bound.find('.')).c_str(), top);
    }
    bind(m, "np", rt::import_name(g, "numpy"));
    for (const char* name :
         {"time", "atexit", "warnings", "socket", "platform", "shlex", "shutil", "sysconfig"}) {
        bind(m, name, rt::import_name(g, name));
    }

    // The last argument is the import level: 1 looks for `constants` beside this module, inside
    // its own package, where the other imports use absolute names.
    py::object constants = rt::import_name(g, "constants", py::make_tuple("Constants"), 1);
    bind(m, "C", rt::import_from(constants, "Constants"));

    bind(m, "Queue",
         rt::import_from(rt::import_name(g, "queue", py::make_tuple("Queue")), "Queue"));
    bind(m, "Thread",
         rt::import_from(rt::import_name(g, "threading", py::make_tuple("Thread")), "Thread"));
    rt::watch_for_exit();
    py::object timer = rt::import_from(
        rt::import_name(g, "timeit", py::make_tuple("default_timer")), "default_timer");
    bind(m, "timer", timer);
    // The worker reads this clock natively while `timer` is still it.
    py::object perf_counter = g["time"].attr("perf_counter"_n);
    // The test is for identity, not equality. If `timeit.default_timer` is some other callable,
    // `clock` stays null. Otherwise `release()` hands the local reference over to the module
    // state, and `module_clear` gives it up again.
    if (timer.is(perf_counter)) {
        rt::state_of(m.ptr()).clock = timer.release().ptr();
    }
}

// Needs `_SYSTEM`, so `run_body` calls it only after binding that name. The `.so` names are the
// default for every system other than Windows and Darwin, not for Linux alone.
void bind_library_names(py::handle m, py::dict g) {
    py::object system = g["_SYSTEM"];
    const char* client = "libZADClientAPI.so";
    const char* standalone = "libZADServer.so";
    if (system.equal(py::str("Windows"))) {
        client = "ZADClientAPI.dll";
        standalone = "ZADServer.dll";
    } else if (system.equal(py::str("Darwin"))) {
        client = "libZADClientAPI.dylib";
        standalone = "libZADServer.dylib";
    }
    bind(m, "zad_dll_client", py::str(client));
    bind(m, "zad_dll_standalone", py::str(standalone));
}

// Reads both `_ZAD_HEADER_FILES` and `_morlink_dir` from the module, so it has to follow the steps
// that put them there. The paths keep the order of the header names, and the directory function is
// called anew for each name. An exception on the way leaves `MorlinkHeaders` unbound.
void bind_morlink_headers(py::handle m, py::dict g) {
    py::list headers;
    py::object join = g["os"].attr("path"_n).attr("join"_n);
    for (py::handle name : g["_ZAD_HEADER_FILES"]) {
        // Looked up as the body would: the global just defined above.
        py::object morlink_dir = g["_morlink_dir"];
        headers.append(join(morlink_dir(), name));
    }
    bind(m, "MorlinkHeaders", headers);
}

void bind_regular_expressions(py::handle m, py::dict g) {
    py::object compile = g["re"].attr("compile"_n);
    // `if` comes before `ifdef` in the alternatives, and the `\b` makes that work: on "# ifdef
    // FOO" the short match fails at the word boundary, the longer one is tried, and the groups are
    // "ifdef" and "FOO".
    bind(m, "_COND_RE", compile(R"(^\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b\s*(.*)$)"));
    // "#define N 8" gives "N" and "8", while "#define N" gives "N" and None. A macro with
    // parameters such as "#define F(x) x" does not match, because only white space or the end of
    // the line may follow the name.
    bind(m, "_DEFINE_RE", compile(R"(^\s*#\s*define\s+(\w+)(?:\s+(.*))?$)"));
    bind(m, "_UNDEF_RE", compile(R"(^\s*#\s*undef\s+(\w+))"));
}

// Has to run before `run_import_time_initialisation`: binding these starting values afterwards
// would replace whatever the initialisation had stored under the same names.
void bind_state(py::handle m) {
    bind(m, "_api", py::list());
    bind(m, "_defs", py::dict());
    bind(m, "_ndefs", py::dict());
    bind(m, "_enums", py::list());
    bind(m, "OpenDevices", py::none());
    bind(m, "g_zad_dll", py::str(""));
    bind(m, "_ffi", py::none());
    bind(m, "_ffi_dll", py::none());
    bind(m, "_load_error",
         py::str("qelt_zad_wrapper is not initialized: call Initialize(), which "
                 "import skips under QELT_ZAD_SKIP_AUTOINIT."));
}

void bind_endpoints(py::handle m, py::dict g) {
    bind(m, "SERVER_IP", g["_LOCALHOST"]);
    bind(m, "SERVER_PORT", g["_ZAD_SERVER_PORT"]);
    bind(m, "CLIENT_IP", g["_LOCALHOST"]);
    bind(m, "CLIENT_PORT", py::int_(50224));
}

// The keys are the values of the device type constants, read once here. A constant that is missing
// raises, which makes the import fail.
void bind_scaling_structs(py::handle m, py::dict g) {
    py::object constants = g["C"];
    py::dict structs;
    structs[constants.attr("DEVICE_TYPE_TORVA"_n)] = "ZAD_TORVA_SCALING";
    structs[constants.attr("DEVICE_TYPE_MERIX"_n)] = "ZAD_MERIX_SCALING";
    structs[constants.attr("DEVICE_TYPE_CASSEL"_n)] = "ZAD_CASSEL_SCALING";
    bind(m, "_scaling_structs", structs);
}

// `g` is the module's live dictionary, not a copy, so each `bind` can be seen by the next
// `g[...]`. A step that reads a name must therefore stay below the step that binds it. Errors
// leave as C++ exceptions, which `module_exec` turns into Python ones.
void run_body(py::handle m) {
    auto g = py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()));
    PyObject* builtins = PyEval_GetBuiltins();
    // Under `python -O` `__debug__` is False and the flag becomes false. Comparing with 1 also
    // counts a failed truth test, which returns -1, as false.
    rt::state_of(m.ptr()).assertions_enabled =
        PyObject_IsTrue(PyDict_GetItemString(builtins, "__debug__")) == 1;
    bind(m, "__builtins__", builtins);

    bind_imports(m, g);
    bind(m, "AcquisitionTimeout", py::int_(10));
    bind(m, "_SYSTEM", g["platform"].attr("system"_n)());
    bind(m, "_LOCALHOST", py::str("127.0.0.1"));
    bind(m, "_ZAD_SERVER_PORT", py::int_(50223));
    bootstrap::define_service_presence(m);
    bind_library_names(m, g);
    bind(m, "_ZAD_SOVERSION", py::str("1"));
    bind(m, "_ZAD_PORTABLE_PREFIX", py::str("/opt/zad"));
    bind(m, "_ZADD_UNITS",
         py::list(py::make_tuple("/etc/systemd/system/zadd.service",
                                 "/usr/lib/systemd/system/zadd.service",
                                 "/lib/systemd/system/zadd.service")));
    bootstrap::define_library_search(m);
    bind(m, "_ZAD_HEADER_FILES",
         py::list(py::make_tuple("ZADClientAPI.h", "ZADClientAPI_Merix.h", "ZADClientAPI_Cassel.h",
                                 "ZADClientAPI_Torva.h")));
    headers::define_header_location(m);
    bind_morlink_headers(m, g);
    bind_regular_expressions(m, g);
    headers::define_preprocessor(m);
    headers::define_declaration_building(m);
    bootstrap::define_frozen_api(m);
    bootstrap::define_error_type(m);
    bind_state(m);
    bootstrap::define_library_gate(m);
    bootstrap::define_not_loaded(m);
    bootstrap::define_initialize(m);
    bootstrap::run_import_time_initialisation(m);
    bind_endpoints(m, g);
    session::define_endpoints(m);
    session::define_device_list(m);
    marshal::bind_name_maps(m);
    bind_scaling_structs(m, g);
    marshal::define_record_building(m);
    bind(m, "_FLOAT_CNAMES", py::make_tuple("float", "double", "long double"));
    marshal::define_short_and_struct_ctype(m);
    bind(m, "_FIELD_CTYPES", py::dict());
    marshal::define_coercion(m);
    marshal::define_array_view(m);
    marshal::define_field_accessor(m);
    marshal::define_record_wrapper(m);
    marshal::define_config_wrapper(m);
    session::define_session(m);
    session::bind_documentation(m);
}

// Returns 0, or -1 with a Python exception set. A return halfway leaves the fields filled so far
// in the state; nothing is undone here, since `module_clear` copes with those still null.
int module_exec(PyObject* m) {
    // The module's state is the process's (the loaded library, its sessions,
    // the dict watcher, the exit hooks), so only the main interpreter gets it.
    // Refused before anything of it is touched: the main interpreter's import
    // then works whether it comes before or after.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "qelt_zad.lib.qelt_zad_wrapper serves only the main interpreter of a "
                        "process: it cannot be imported in a subinterpreter");
        return -1;
    }
    if (!rt::make_pybind_state()) {
        return -1;
    }
    auto& state = rt::state_of(m);
    state.function_type = rt::create_function_type(m);
    if (!state.function_type) {
        return -1;
    }
    state.lease_type = rt::create_lease_type(m);
    if (!state.lease_type) {
        return -1;
    }
    state.leased_iterator_type = rt::create_leased_iterator_type(m);
    if (!state.leased_iterator_type) {
        return -1;
    }
    state.kept_leases = rt::create_kept_leases();
    if (!state.kept_leases) {
        return -1;
    }
    rt::start_watching(state);
    // The two `new` expressions stand inside the `try` as well, so running out of memory is also
    // reported as a Python exception and does not cross the C caller. Both objects exist before
    // the first statement of the body runs.
    try {
        state.library_endings = new std::unordered_map<uintptr_t, uint64_t>();
        state.globals = new rt::GlobalCache(PyModule_GetDict(m), PyEval_GetBuiltins());
        run_body(m);
    } catch (...) {
        // Has to come before the conversion below, so that what it rethrows is not turned into a
        // Python error.
        rt::rethrow_if_unwinding();
        rt::set_error_from_current_exception();
        return -1;
    }
    return 0;
}

// Reports references held by the state to the garbage collector. A nonzero result from a visit
// must be returned at once, as `Py_VISIT` does by itself. The pointers tested here are null until
// something creates them. `library_endings` holds only integers, so there is nothing in it to
// visit.
int module_traverse(PyObject* m, visitproc visit, void* arg) {
    auto& state = rt::state_of(m);
    Py_VISIT(state.function_type);
    Py_VISIT(state.lease_type);
    Py_VISIT(state.leased_iterator_type);
    Py_VISIT(state.kept_leases);
    Py_VISIT(state.clock);
    for (rt::ClassGuard* guard : {state.accessor_guard, state.wrapper_guard}) {
        if (guard) {
            if (int result = guard->traverse(visit, arg)) {
                return result;
            }
        }
    }
    if (state.layer) {
        if (int result = state.layer->traverse(visit, arg)) {
            return result;
        }
    }
    if (state.store_layouts) {
        if (int result = state.store_layouts->traverse(visit, arg)) {
            return result;
        }
    }
    return 0;
}

// May run twice, once from the collector and again from `module_free`. Every pointer is therefore
// set to null once its object is given up, and `Py_CLEAR` and `delete` do nothing on null.
int module_clear(PyObject* m) {
    auto& state = rt::state_of(m);
    Py_CLEAR(state.function_type);
    Py_CLEAR(state.lease_type);
    Py_CLEAR(state.leased_iterator_type);
    Py_CLEAR(state.kept_leases);
    // Watching ends while the objects deleted below still exist.
    rt::stop_watching(state);
    Py_CLEAR(state.clock);
    delete state.accessor_guard;
    state.accessor_guard = nullptr;
    delete state.wrapper_guard;
    state.wrapper_guard = nullptr;
    delete state.layer;
    state.layer = nullptr;
    delete state.store_layouts;
    state.store_layouts = nullptr;
    delete state.globals;
    state.globals = nullptr;
    return 0;
}

void module_free(void* m) {
    // The collector may never have cleared this module, so the clearing is done here in any case.
    module_clear(static_cast<PyObject*>(m));
    // Kept to the end: a session finalised after the module was cleared
    // still asks whether its copy of the library ended.
    auto& state = rt::state_of(static_cast<PyObject*>(m));
    delete state.library_endings;
    state.library_endings = nullptr;
}

// The optional slots depend on the Python headers compiled against. Where the interpreter slot
// does not exist, the check in `module_exec` still refuses subinterpreters. `Py_MOD_GIL_USED` says
// that the module relies on the GIL, and the zero entry ends the table.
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

} // namespace

// The fields go by position. The two null pointers are the docstring and the method table, which
// stays empty because `run_body` binds the functions. The size makes Python allocate a zeroed
// `ModuleState` for the module, which is why unset pointers read as null.
PyModuleDef qz::rt::main_module_def = {
    PyModuleDef_HEAD_INIT,
    "qelt_zad_wrapper",
    nullptr,
    sizeof(rt::ModuleState),
    nullptr,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

PyMODINIT_FUNC PyInit_qelt_zad_wrapper() {
    // Returns the definition, not a finished module: Python creates the module from it and then
    // runs `module_exec` through the slot. The name after `PyInit_` must stay equal to the last
    // part of the module's import name.
    return PyModuleDef_Init(&qz::rt::main_module_def);
}
