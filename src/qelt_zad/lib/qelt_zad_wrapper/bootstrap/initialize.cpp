// Binding the module to the client library and letting it go again:
// choosing the library and the declarations, building the cffi layer,
// loading, ZAD_Initialize, publishing the API's names, and the way back.
#include "bootstrap/definitions.hpp"
#include "marshal/layer.hpp"
#include "runtime/connections.hpp"
#include "runtime/python.hpp"

namespace qz::bootstrap {
namespace {

using rt::Frame;

// The module namespace, updated like a dict: what a new bundle lacks keeps
// the value an earlier call gave it.
void publish(const Frame& f, py::handle names) {
    f.globals().attr("update"_n)(names);
}

// The API's names without their "ZAD_" (every occurrence, not only a
// leading one); a later key wins when two strip alike.
py::dict strip_zad(py::handle mapping) {
    py::dict stripped;
    for (py::handle item : mapping.attr("items"_n)()) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        stripped[py::object(pair[0]).attr("replace"_n)("ZAD_", "")] = pair[1];
    }
    return stripped;
}

// The enumeration types named in `names`, from one parse of the
// declarations: each `ffi.typeof` of a name parses anew, while the
// parameters of one function-pointer type come out of a single parse as the
// very type objects that `typeof` gives one by one. A slot is None where
// that did not yield an enumeration (in header mode a name may stand for
// another type, or not parse at all); the caller asks `typeof` for those.
std::vector<py::object> enumeration_types(py::handle ffi, const py::list& names) {
    size_t count = py::len(names);
    std::vector<py::object> types(count, py::none());
    if (count == 0) {
        return types;
    }
    py::object args;
    try {
        py::str declaration = py::str("void(*)({})").format(py::str(", ").attr("join"_n)(names));
        args = ffi.attr("typeof"_n)(declaration).attr("args"_n);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        return types;
    }
    if (py::len(args) != count) {
        return types;
    }
    py::str enumeration("enum");
    for (size_t i = 0; i < count; ++i) {
        py::object type = args[py::int_(i)];
        if (py::object(type.attr("kind"_n)).equal(enumeration)) {
            types[i] = type;
        }
    }
    return types;
}

// Which loaded copy of the library `zad_initialize` belongs to: its address.
// Uninitialize leaves the library initialised while sessions are registered,
// so a copy found again still holds their connections; a copy whose address
// the layer cannot tell is taken for a new one.
uintptr_t copy_identity(const Frame& f, py::handle ffi, py::handle zad_initialize) {
    uintptr_t address = 0;
    try {
        address = marshal::address_of(ffi, zad_initialize);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
    }
    if (address == 0) {
        address = UINTPTR_MAX - f.state().unknown_copies++;
    }
    return address;
}

// Every name the declarations give the library, looked up now that it is
// loaded: cffi resolves a name at its first lookup, under its FFI object's
// lock, and Python code that holds that lock (cffi parsing a type) can be
// interrupted by a signal handler or a finaliser that calls Uninitialize or
// Close, which would wait for it for ever. A name the loaded library lacks
// is left to fail where it is used.
void resolve_declared_names(py::handle library) {
    auto names = py::reinterpret_steal<py::object>(PyObject_Dir(library.ptr()));
    if (!names) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        return;
    }
    for (py::handle name : names) {
        if (!PyUnicode_Check(name.ptr())) {
            continue;
        }
        auto value = py::reinterpret_steal<py::object>(PyObject_GetAttr(library.ptr(), name.ptr()));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
        }
    }
}

py::object frozen_api(const Call<>& f) {
    py::object cdef_module;
    try {
        cdef_module = rt::import_name(f.globals(), "_zad_cdef", py::make_tuple("*"), 1);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        return py::none();
    }
    py::object by_platform = py::getattr(cdef_module, "BY_PLATFORM", py::dict());
    py::object frozen = by_platform.attr("get"_n)(f.global("_SYSTEM"_n));
    if (!rt::truthy(frozen)) {
        return py::none();
    }
    return py::make_tuple(frozen["cdef"], frozen["defs"], frozen["enums"]);
}

// Discards any exception of `action`, as a bare `except: pass` would.
template <typename Action> void ignoring_errors(Action action) {
    try {
        action();
    } catch (py::error_already_set&) {
    }
}

py::object header_not_found(const Frame& f, py::handle path) {
    py::str text;
    if (!f.global("_frozen_api"_n)().is_none()) {
        text = py::str("ZAD header not found: %s. This build carries the ZAD declarations itself "
                       "- unset MORLINK_DIR (or pass no zad_headers) to use them.");
    } else {
        text = py::str("this build carries no ZAD declarations and the header %s was not found. "
                       "Set MORLINK_DIR to the directory holding the ZAD client headers.");
    }
    return f.global("_initialize_failed"_n)(text.attr("__mod__"_n)(path));
}

py::object initialize(const Call<"zad_headers", "zad_dll">& f) {
    if (!f.global("OpenDevices"_n).is_none()) {
        return py::none();
    }
    py::object environ = f.global("os"_n).attr("environ"_n);
    auto zad_headers = py::reinterpret_borrow<py::object>(f.arg<"zad_headers">());
    auto zad_dll = py::reinterpret_borrow<py::object>(f.arg<"zad_dll">());
    if (zad_dll.is_none()) {
        zad_dll = environ.attr("get"_n)("ZAD_LIBRARY");
    }
    bool explicit_name = !zad_dll.is_none();
    if (zad_dll.is_none()) {
        zad_dll = rt::truthy(f.global("_zad_running"_n)()) ? f.global("zad_dll_client"_n)
                                                           : f.global("zad_dll_standalone"_n);
    }
    f.set_global("g_zad_dll"_n, zad_dll);

    // At import the field-type cache is not bound yet; the clears before it
    // still happen.
    ignoring_errors([&] {
        for (const rt::Name& name :
             {"_api"_n, "_enums"_n, "_defs"_n, "_ndefs"_n, "_FIELD_CTYPES"_n}) {
            f.global(name).attr("clear"_n)();
        }
    });
    // The field types kept beside the cache go with it.
    if (marshal::Layer* layer = f.state().layer) {
        layer->forget_field_ctypes();
    }

    py::object override_dir = environ.attr("get"_n)("MORLINK_DIR");
    bool explicit_headers = !zad_headers.is_none() || rt::truthy(override_dir);
    py::object frozen = explicit_headers ? py::none() : f.global("_frozen_api"_n)();

    std::vector<py::object> bundle;
    if (!frozen.is_none()) {
        bundle = rt::unpack(frozen, 3);
    } else {
        if (zad_headers.is_none()) {
            zad_headers = f.global("MorlinkHeaders"_n);
        }
        py::object isfile = f.global("os"_n).attr("path"_n).attr("isfile"_n);
        for (py::handle path : zad_headers) {
            if (!rt::truthy(isfile(path))) {
                return header_not_found(f, path);
            }
        }
        bundle = rt::unpack(f.global("_parse_headers"_n)(zad_headers), 3);
    }
    const py::object& zadhdrs = bundle[0];
    f.global("_ndefs"_n).attr("update"_n)(bundle[1]);
    f.global("_enums"_n).attr("extend"_n)(bundle[2]);
    f.global("_api"_n).attr("append"_n)(zadhdrs);

    // Published before the layer is built, so they stay after a later failure.
    publish(f, strip_zad(f.global("_ndefs"_n)));

    ignoring_errors([&] { f.globals().attr("__delitem__"_n)("_ffi"); });
    py::object ffi = f.global("cffi"_n).attr("FFI"_n)();
    f.set_global("_ffi"_n, ffi);
    // Failures are dealt with outside the handlers: see rt::Handling.
    rt::Kept<> parse_error;
    try {
        ffi.attr("cdef"_n)(zadhdrs, py::arg("override") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        parse_error = e.value();
    }
    if (parse_error) {
        py::object text =
            py::str("the ZAD headers could not be parsed: %s").attr("__mod__"_n)(parse_error);
        return f.global("_initialize_failed"_n)(text);
    }
    ignoring_errors([&] { f.globals().attr("__delitem__"_n)("_ffi_dll"); });
    // No copy is bound until one loads: what a copy bound before handed out
    // goes back to it through its own layer.
    f.state().library_identity = 0;
    f.state().library_initialised = false;

    py::list libraries;
    libraries.append(zad_dll);
    if (!explicit_name) {
        py::object client = f.global("zad_dll_client"_n);
        libraries.append(zad_dll.equal(client) ? f.global("zad_dll_standalone"_n) : client);
    }
    f.set_global("_ffi_dll"_n, py::none());
    py::list failures;
    for (py::handle library : libraries) {
        for (py::handle candidate : f.global("_library_candidates"_n)(library)) {
            rt::Kept<> failure;
            try {
                f.set_global("_ffi_dll"_n, ffi.attr("dlopen"_n)(candidate));
                f.set_global("g_zad_dll"_n, candidate);
                break;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) {
                    throw;
                }
                failure = e.value();
            }
            failures.append(py::make_tuple(candidate, failure));
        }
        if (!f.global("_ffi_dll"_n).is_none()) {
            break;
        }
    }
    if (f.global("_ffi_dll"_n).is_none()) {
        return f.global("_initialize_failed"_n)(f.global("_not_loaded"_n)(failures));
    }

    py::object zad_initialize = f.global("_ffi_dll"_n).attr("ZAD_Initialize"_n);
    resolve_declared_names(f.global("_ffi_dll"_n));
    f.state().library_identity = copy_identity(f, ffi, zad_initialize);
    f.global("_chk"_n)(zad_initialize());
    f.state().library_initialised = true;
    f.global("atexit"_n).attr("register"_n)(f.global("Uninitialize"_n));

    py::list enum_names(f.global("_enums"_n));
    std::vector<py::object> enum_types = enumeration_types(ffi, enum_names);
    for (size_t i = 0; i < enum_types.size(); ++i) {
        py::object enum_name = enum_names[i];
        py::object enum_type = enum_types[i];
        if (enum_type.is_none()) {
            enum_type = ffi.attr("typeof"_n)(enum_name);
        }
        py::dict entry;
        entry[enum_name.attr("replace"_n)("ZAD_", "")] = enum_type;
        publish(f, entry);
        publish(f, strip_zad(enum_type.attr("relements"_n)));
    }
    f.set_global("NULL"_n, ffi.attr("NULL"_n));
    f.set_global("OpenDevices"_n, py::dict());
    return py::bool_(true);
}

// How often `copy` has really ended so far.
uint64_t endings_of_copy(const rt::ModuleState& state, uintptr_t copy) {
    if (!state.library_endings) {
        return 0;
    }
    auto found = state.library_endings->find(copy);
    return found == state.library_endings->end() ? 0 : found->second;
}

// From here until it is made, the bound copy is owed its ending. Recorded
// before anything that may fail, so that no error leaves the module
// uninitialised with the library never ended.
void owe_ending(rt::ModuleState& state) {
    state.owed_ending_copy = state.library_identity;
    state.owed_ending_after = endings_of_copy(state, state.library_identity);
}

// Whether an ending is owed and can go through `_ffi_dll`: its copy is the
// bound one, initialised, and has not ended since (which settles it). A copy
// bound again by Initialize still owes it; one switched away waits until it
// is bound again.
bool ending_owed(rt::ModuleState& state) {
    if (state.owed_ending_copy == 0) {
        return false;
    }
    if (endings_of_copy(state, state.owed_ending_copy) != state.owed_ending_after) {
        state.owed_ending_copy = 0;
        return false;
    }
    return state.owed_ending_copy == state.library_identity && state.library_initialised;
}

// Ends the bound copy, unless a session that the registry no longer holds
// but the program still does has a connection through it (its later Close
// hands the connection back to this copy), or another thread has a call in
// the library: then the ending stays owed.
void end_library(const Frame& f) {
    rt::ModuleState& state = f.state();
    uintptr_t copy = state.library_identity;
    uint64_t endings = endings_of_copy(state, copy);
    py::object zad_uninitialize = f.global("_ffi_dll"_n).attr("ZAD_Uninitialize"_n);
    // Asked after the lookup, which may run Python code: a finaliser that
    // ran Uninitialize or Initialize meanwhile leaves nothing to end here.
    if (state.library_identity != copy || endings_of_copy(state, copy) != endings ||
        rt::connection_held(state) || state.calls_in_flight.load() != 0) {
        return;
    }
    zad_uninitialize();
    state.library_initialised = false;
    // What the copy handed out before is gone with it, and what it was
    // owed is settled.
    if (state.library_endings) {
        ++(*state.library_endings)[state.library_identity];
    }
}

py::object uninitialize(const Call<>& f) {
    if (f.global("OpenDevices"_n).is_none()) {
        // An ending held back before is made once nothing holds the copy,
        // also by the run at exit.
        if (ending_owed(f.state())) {
            end_library(f);
        }
        return py::none();
    }
    f.set_global("_load_error"_n,
                 py::str("qelt_zad_wrapper was uninitialized: call Initialize() again."));
    size_t lenserials = 0;
    if (rt::truthy(f.global("OpenDevices"_n))) {
        // A snapshot: deleting an entry may finalise and close its session,
        // which removes registry entries of its own.
        py::list serials(f.global("OpenDevices"_n));
        lenserials = py::len(serials);
        for (py::handle s : serials) {
            f.global("OpenDevices"_n).attr("__delitem__"_n)(s);
        }
    }
    f.set_global("OpenDevices"_n, py::none());
    if (lenserials == 0) {
        owe_ending(f.state());
        end_library(f);
    }
    return py::none();
}

} // namespace

void define_frozen_api(py::handle module) {
    rt::def<frozen_api>(module, "_frozen_api");
}

void define_initialize(py::handle module) {
    rt::def<initialize>(module, "Initialize", py::make_tuple(py::none(), py::none()));
    rt::def<uninitialize>(module, "Uninitialize");
}

void run_import_time_initialisation(py::handle module) {
    py::dict g = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()));
    if (py::str(g["__name__"]).equal(py::str("__main__"))) {
        return;
    }
    if (rt::truthy(g["os"].attr("environ"_n).attr("get"_n)("QELT_ZAD_SKIP_AUTOINIT"))) {
        return;
    }
    if (!rt::truthy(g["Initialize"]())) {
        rt::import_module("builtins")
            .attr("print"_n)(
                "qelt_zad_wrapper.Initialize failed. Call it manually and provide the right paths, "
                "or set MORLINK_DIR / ZAD_LIBRARY.");
    }
}

} // namespace qz::bootstrap
