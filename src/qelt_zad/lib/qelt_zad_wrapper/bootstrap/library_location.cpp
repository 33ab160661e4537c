// Where to look for the client library: the name as given, its versioned
// form, and both inside the lib directories of device-service
// installations and of the system. Computed afresh at every call, so an
// installation added after import is found by the next Initialize.
#include "bootstrap/definitions.hpp"
#include "runtime/python.hpp"

namespace qz::bootstrap {
namespace {

using rt::Frame;
using rt::os_path;

// Daemon executables named by ExecStart lines of the systemd unit files.
void append_unit_executables(const Frame& f, py::handle unit, py::list& result) {
    // Decoding with errors="replace" keeps a unit file with invalid UTF-8 usable. A strict read
    // would raise UnicodeDecodeError, a ValueError that the OSError handler below lets through.
    py::object text;
    try {
        text = rt::read_and_close(f.global("open"_n)(unit, "r", py::arg("encoding") = "utf-8",
                                                     py::arg("errors") = "replace"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) {
            throw;
        }
        // A unit file that is absent or cannot be read adds nothing, and the caller goes on with
        // the next one.
        return;
    }
    py::object split = f.global("shlex"_n).attr("split"_n);
    for (py::handle line : text.attr("splitlines"_n)()) {
        // The split is at the first "=", so later ones stay in the command:
        // "ExecStart=/opt/zad/bin/zadd --port=1" keeps "--port=1". The whole key is compared, so
        // "ExecStartPre=" lines do not match.
        py::tuple parts = line.attr("partition"_n)("=");
        if (!py::str(parts[0]).attr("strip"_n)().equal(py::str("ExecStart"))) {
            continue;
        }
        py::object words;
        try {
            words = split(parts[2]);
        } catch (py::error_already_set& e) {
            // An unclosed quote or a trailing backslash: skip the line.
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
            continue;
        }
        // A bare "ExecStart=" gives no words, and taking the first would raise IndexError.
        if (py::len(words) == 0) {
            continue;
        }
        // Command prefixes systemd allows before the executable.
        result.append(py::object(words[py::int_(0)]).attr("lstrip"_n)("-@+!:"));
    }
}

// Executables named by unit files come before the one on PATH, an order that carries through to
// the directories searched. Duplicates are kept here, since library_dirs drops repeated
// directories.
py::object zadd_executables(const Call<>& f) {
    py::list result;
    for (py::handle unit : f.global("_ZADD_UNITS"_n)) {
        append_unit_executables(f, unit, result);
    }
    py::object found = f.global("shutil"_n).attr("which"_n)("zadd");
    if (rt::truthy(found)) {
        result.append(found);
    }
    return result;
}

py::object installed_library_dirs(const Call<>& f) {
    py::object path = os_path(f);
    py::list result;
    for (py::handle executable : f.call_global<zadd_executables>("_zadd_executables"_n)) {
        // A relative name is skipped because realpath would resolve it against the current
        // directory, which says nothing about an installation.
        if (!rt::truthy(path.attr("isabs"_n)(executable))) {
            continue;
        }
        // Links are followed first, so /usr/bin/zadd pointing to /opt/zad/bin/zadd yields
        // /opt/zad/lib and not /usr/lib. Whether that directory exists is not checked.
        py::object bin_dir = path.attr("dirname"_n)(path.attr("realpath"_n)(executable));
        result.append(path.attr("join"_n)(path.attr("dirname"_n)(bin_dir), "lib"));
    }
    return result;
}

py::object library_dirs(const Call<>& f) {
    py::object system = f.global("_SYSTEM"_n);
    if (system.equal(py::str("Windows"))) {
        // With no directories, library_candidates offers just the bare names and the search is
        // left to the system's loader.
        return py::list();
    }
    py::object path = os_path(f);
    py::list system_dirs;
    if (system.equal(py::str("Darwin"))) {
        system_dirs.append("/opt/homebrew/lib");
        system_dirs.append("/usr/local/lib");
        system_dirs.append("/usr/lib");
    } else {
        system_dirs.append("/usr/local/lib");
        system_dirs.append("/usr/lib");
        py::object multiarch = f.global("sysconfig"_n).attr("get_config_var"_n)("MULTIARCH");
        if (rt::truthy(multiarch)) {
            system_dirs.append(path.attr("join"_n)("/usr/lib", multiarch));
        }
        system_dirs.append("/usr/lib64");
        system_dirs.append(path.attr("join"_n)(f.global("_ZAD_PORTABLE_PREFIX"_n), "lib"));
    }
    py::object combined =
        f.call_global<installed_library_dirs>("_installed_library_dirs"_n) + system_dirs;
    // First occurrence keeps its place; paths are compared as written.
    py::list kept;
    // With zadd in /usr/local/bin, /usr/local/lib already stands among the installation
    // directories, so the system entry of the same name is dropped.
    for (py::handle dir : combined) {
        if (!kept.contains(dir)) {
            kept.append(dir);
        }
    }
    return kept;
}

// The name as given comes first, then its versioned form. For version 3, "libzad.so" adds
// "libzad.so.3" and "libzad.dylib" adds "libzad.3.dylib"; a name with another ending stays alone.
py::object versioned_names(const Call<"name">& f) {
    auto name = py::reinterpret_borrow<py::object>(f.arg<"name">());
    py::object version = py::str(f.global("_ZAD_SOVERSION"_n));
    py::list result;
    result.append(name);
    if (rt::truthy(name.attr("endswith"_n)(".so"))) {
        result.append(name + py::str(".") + version);
    } else if (rt::truthy(name.attr("endswith"_n)(".dylib"))) {
        // Six is the length of ".dylib"; the version goes before that suffix, not after it.
        py::object stem = name[py::slice(py::none(), py::int_(-6), py::none())];
        result.append(stem + py::str(".") + version + py::str(".dylib"));
    }
    return result;
}

py::object library_candidates(const Call<"name">& f) {
    py::handle name = f.arg<"name">();
    py::object path = os_path(f);
    // A name with a directory part is an exact choice: it gets neither a versioned form nor a
    // search elsewhere.
    if (rt::truthy(path.attr("dirname"_n)(name))) {
        py::list alone;
        alone.append(name);
        return alone;
    }
    py::object names = f.call_global<versioned_names>("_versioned_names"_n, name);
    // The bare names first, for the dynamic loader's own search.
    py::list candidates;
    for (py::handle each : names) {
        candidates.append(each);
    }
    py::object join = path.attr("join"_n);
    // Both names are tried in one directory before the next, so directory order outranks the form
    // of the name. Two names and three directories make 2 + 2 * 3 = 8 candidates.
    for (py::handle dir : f.call_global<library_dirs>("_library_dirs"_n)) {
        for (py::handle each : names) {
            candidates.append(join(dir, each));
        }
    }
    return candidates;
}

// Builds the message and returns it without raising. Each failure is a pair of candidate and
// error, and the first candidate that exists as a file decides the text, because its load error
// says more than a list of places tried.
py::object not_loaded(const Call<"failures">& f) {
    py::object path = os_path(f);
    py::list tried;
    for (py::handle failure : f.arg<"failures">()) {
        auto pair = rt::unpack(failure, 2);
        const py::object& candidate = pair[0];
        // Bare names are left out of the file test, since isfile would look for them in the
        // current directory.
        if (rt::truthy(path.attr("dirname"_n)(candidate)) &&
            rt::truthy(path.attr("isfile"_n)(candidate))) {
            return py::str("ZAD library ") + py::str(candidate) +
                   py::str(" exists but could not be loaded: ") + py::str(pair[1]) +
                   py::str(". Set ZAD_LIBRARY to the name or full path of one that loads.");
        }
        tried.append(candidate);
    }
    return py::str("ZAD library not found; tried {}. Install ZAD, or set ZAD_LIBRARY to its name "
                   "or full path.")
        .format(py::str(", ").attr("join"_n)(tried));
}

} // namespace

void define_library_search(py::handle module) {
    rt::def<zadd_executables>(module, "_zadd_executables");
    rt::def<installed_library_dirs>(module, "_installed_library_dirs");
    rt::def<library_dirs>(module, "_library_dirs");
    rt::def<versioned_names>(module, "_versioned_names");
    rt::def<library_candidates>(module, "_library_candidates");
}

void define_not_loaded(py::handle module) {
    rt::def<not_loaded>(module, "_not_loaded");
}

} // namespace qz::bootstrap
