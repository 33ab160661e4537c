// Binding the module to the client library and letting it go again:
// choosing the library and the declarations, building the cffi layer,
// loading, ZAD_Initialize, publishing the API's names, and the way back.
#include "bootstrap/definitions.hpp"
#include "runtime/python.hpp"

namespace qz::bootstrap {
namespace {

using rt::Frame;

// The module namespace, updated like a dict: what a new bundle lacks keeps
// the value an earlier call gave it.
void publish(const Frame& f, py::handle names) {
    f.globals().attr("update")(names);
}

// The API's names without their "ZAD_" (every occurrence, not only a
// leading one); a later key wins when two strip alike.
py::dict strip_zad(py::handle mapping) {
    py::dict stripped;
    for (py::handle item : mapping.attr("items")()) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        stripped[py::object(pair[0]).attr("replace")("ZAD_", "")] = pair[1];
    }
    return stripped;
}

py::object frozen_api(const Frame& f) {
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
    py::object frozen = by_platform.attr("get")(f.global("_SYSTEM"));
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
    if (!f.global("_frozen_api")().is_none()) {
        text = py::str("ZAD header not found: %s. This build carries the ZAD declarations itself "
                       "- unset MORLINK_DIR (or pass no zad_headers) to use them.");
    } else {
        text = py::str("this build carries no ZAD declarations and the header %s was not found. "
                       "Set MORLINK_DIR to the directory holding the ZAD client headers.");
    }
    return f.global("_initialize_failed")(text.attr("__mod__")(path));
}

py::object initialize(const Frame& f) {
    if (!f.global("OpenDevices").is_none()) {
        return py::none();
    }
    py::object environ = f.global("os").attr("environ");
    auto zad_headers = py::reinterpret_borrow<py::object>(f.arg(0));
    auto zad_dll = py::reinterpret_borrow<py::object>(f.arg(1));
    if (zad_dll.is_none()) {
        zad_dll = environ.attr("get")("ZAD_LIBRARY");
    }
    bool explicit_name = !zad_dll.is_none();
    if (zad_dll.is_none()) {
        zad_dll = rt::truthy(f.global("_zad_running")()) ? f.global("zad_dll_client")
                                                         : f.global("zad_dll_standalone");
    }
    f.set_global("g_zad_dll", zad_dll);

    // At import the field-type cache is not bound yet; the clears before it
    // still happen.
    ignoring_errors([&] {
        for (const char* name : {"_api", "_enums", "_defs", "_ndefs", "_FIELD_CTYPES"}) {
            f.global(name).attr("clear")();
        }
    });

    py::object override_dir = environ.attr("get")("MORLINK_DIR");
    bool explicit_headers = !zad_headers.is_none() || rt::truthy(override_dir);
    py::object frozen = explicit_headers ? py::none() : f.global("_frozen_api")();

    std::vector<py::object> bundle;
    if (!frozen.is_none()) {
        bundle = rt::unpack(frozen, 3);
    } else {
        if (zad_headers.is_none()) {
            zad_headers = f.global("MorlinkHeaders");
        }
        py::object isfile = f.global("os").attr("path").attr("isfile");
        for (py::handle path : zad_headers) {
            if (!rt::truthy(isfile(path))) {
                return header_not_found(f, path);
            }
        }
        bundle = rt::unpack(f.global("_parse_headers")(zad_headers), 3);
    }
    const py::object& zadhdrs = bundle[0];
    f.global("_ndefs").attr("update")(bundle[1]);
    f.global("_enums").attr("extend")(bundle[2]);
    f.global("_api").attr("append")(zadhdrs);

    // Published before the layer is built, so they stay after a later failure.
    publish(f, strip_zad(f.global("_ndefs")));

    ignoring_errors([&] { f.globals().attr("__delitem__")("_ffi"); });
    py::object ffi = f.global("cffi").attr("FFI")();
    f.set_global("_ffi", ffi);
    try {
        ffi.attr("cdef")(zadhdrs, py::arg("override") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        py::object text =
            py::str("the ZAD headers could not be parsed: %s").attr("__mod__")(e.value());
        return f.global("_initialize_failed")(text);
    }
    ignoring_errors([&] { f.globals().attr("__delitem__")("_ffi_dll"); });

    py::list libraries;
    libraries.append(zad_dll);
    if (!explicit_name) {
        py::object client = f.global("zad_dll_client");
        libraries.append(zad_dll.equal(client) ? f.global("zad_dll_standalone") : client);
    }
    f.set_global("_ffi_dll", py::none());
    py::list failures;
    for (py::handle library : libraries) {
        for (py::handle candidate : f.global("_library_candidates")(library)) {
            try {
                f.set_global("_ffi_dll", ffi.attr("dlopen")(candidate));
                f.set_global("g_zad_dll", candidate);
                break;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) {
                    throw;
                }
                failures.append(py::make_tuple(candidate, e.value()));
            }
        }
        if (!f.global("_ffi_dll").is_none()) {
            break;
        }
    }
    if (f.global("_ffi_dll").is_none()) {
        return f.global("_initialize_failed")(f.global("_not_loaded")(failures));
    }

    f.global("_chk")(f.global("_ffi_dll").attr("ZAD_Initialize")());
    f.global("atexit").attr("register")(f.global("Uninitialize"));

    for (py::handle enum_name : f.global("_enums")) {
        py::object enum_type = ffi.attr("typeof")(enum_name);
        py::dict entry;
        entry[enum_name.attr("replace")("ZAD_", "")] = enum_type;
        publish(f, entry);
        publish(f, strip_zad(enum_type.attr("relements")));
    }
    f.set_global("NULL", ffi.attr("NULL"));
    f.set_global("OpenDevices", py::dict());
    return py::bool_(true);
}

py::object uninitialize(const Frame& f) {
    if (f.global("OpenDevices").is_none()) {
        return py::none();
    }
    f.set_global("_load_error",
                 py::str("qelt_zad_wrapper was uninitialized: call Initialize() again."));
    size_t lenserials = 0;
    if (rt::truthy(f.global("OpenDevices"))) {
        // A snapshot: deleting an entry may finalise and close its session,
        // which removes registry entries of its own.
        py::list serials(f.global("OpenDevices"));
        lenserials = py::len(serials);
        for (py::handle s : serials) {
            f.global("OpenDevices").attr("__delitem__")(s);
        }
    }
    f.set_global("OpenDevices", py::none());
    if (lenserials == 0) {
        f.global("_ffi_dll").attr("ZAD_Uninitialize")();
    }
    return py::none();
}

} // namespace

void define_frozen_api(py::handle module) {
    rt::def(module, {"_frozen_api", "_frozen_api", {}, frozen_api});
}

void define_initialize(py::handle module) {
    rt::def(module, {"Initialize", "Initialize", {"zad_headers", "zad_dll"}, initialize},
            py::make_tuple(py::none(), py::none()));
    rt::def(module, {"Uninitialize", "Uninitialize", {}, uninitialize});
}

void run_import_time_initialisation(py::handle module) {
    py::dict g = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()));
    if (py::str(g["__name__"]).equal(py::str("__main__"))) {
        return;
    }
    if (rt::truthy(g["os"].attr("environ").attr("get")("QELT_ZAD_SKIP_AUTOINIT"))) {
        return;
    }
    if (!rt::truthy(g["Initialize"]())) {
        py::module_::import("builtins")
            .attr("print")(
                "qelt_zad_wrapper.Initialize failed. Call it manually and provide the right paths, "
                "or set MORLINK_DIR / ZAD_LIBRARY.");
    }
}

} // namespace qz::bootstrap
