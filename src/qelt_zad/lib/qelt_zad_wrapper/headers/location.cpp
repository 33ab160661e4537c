// Finding the directory of the four API headers and reading one header
// into lines. Nothing is cached: every call looks at the environment and the
// file system again.
#include "headers/definitions.hpp"
#include "runtime/python.hpp"

namespace qz::headers {
namespace {

using rt::Frame;
using rt::os_path;

// True only if each name in _ZAD_HEADER_FILES is a file in the directory; the first miss ends the
// check, and an empty name list gives True.
py::object has_headers(const Call<"directory">& f) {
    py::object path = os_path(f);
    for (py::handle name : f.global("_ZAD_HEADER_FILES"_n)) {
        // isfile answers False for anything it cannot examine.
        py::object candidate = rt::call_method(path, "join"_n, f.arg<"directory">(), name);
        if (!rt::truthy(rt::call_method(path, "isfile"_n, candidate))) {
            return py::bool_(false);
        }
    }
    return py::bool_(true);
}

py::object read_header(const Call<"path">& f) {
    py::object data = rt::read_and_close(f.global("open"_n)(f.arg<"path">(), "rb"));

    char* bytes = nullptr;
    Py_ssize_t size = 0;
    // The pointer refers to memory inside data, which must stay alive until decoding is done.
    if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) {
        throw py::error_already_set();
    }
    PyObject* decoded = PyUnicode_DecodeUTF8(bytes, size, "strict");
    if (!decoded) {
        // Only a decoding failure leads to the fallback; others, such as running out of memory,
        // are passed on.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
            throw py::error_already_set();
        }
        // Not UTF-8 anywhere: the whole file is Latin-1, which always decodes.
        PyErr_Clear();
        decoded = PyUnicode_DecodeLatin1(bytes, size, "strict");
        if (!decoded) {
            throw py::error_already_set();
        }
    }
    auto text = py::reinterpret_steal<py::object>(decoded);
    // CRLF has to go first: replacing lone CR first would turn "a\r\nb" into "a\n\nb" and add an
    // empty line.
    text = text.attr("replace"_n)("\r\n", "\n").attr("replace"_n)("\r", "\n");
    // With CR gone, str.splitlines ends lines exactly at LF, VT, FF, FS, GS,
    // RS, NEL, LS and PS, and keepends leaves each terminator on its line.
    return text.attr("splitlines"_n)(true);
}

// The home directory: HOME, else the user database, else "~" itself.
py::object home_directory(const Frame& f) {
    py::object environ = f.global("os"_n).attr("environ"_n);
    if (environ.contains("HOME")) {
        return environ["HOME"];
    }
    try {
        py::object pwd = rt::import_module("pwd");
        return pwd.attr("getpwuid"_n)(f.global("os"_n).attr("getuid"_n)()).attr("pw_dir"_n);
    } catch (py::error_already_set& e) {
        // These cover a platform without the pwd module, a user id with no database entry, and an
        // os module without getuid.
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_KeyError) &&
            !e.matches(PyExc_AttributeError)) {
            throw;
        }
    }
    return py::str("~");
}

// Climbs three levels from the module's directory: a module at /a/b/c/d/m.py gives
// /a/b/c/d/../../../vendor/zad-headers, which is /a/vendor/zad-headers. The ".." parts stay in the
// returned path.
py::object source_tree_directory(const Frame& f) {
    py::object path = os_path(f);
    py::object module_dir = path.attr("dirname"_n)(path.attr("abspath"_n)(f.global("__file__"_n)));
    return path.attr("join"_n)(module_dir, "..", "..", "..", "vendor", "zad-headers");
}

py::object documents_directory(const Frame& f) {
    return os_path(f).attr("join"_n)(home_directory(f), "Documents", "qelt", "MorlinkClientAPI",
                                     "C");
}

// Lists candidate directories in order of preference without checking that they exist. morlink_dir
// takes the first that holds the headers, so reordering entries changes which installation wins.
py::object header_dirs(const Call<>& f) {
    py::object system = f.global("_SYSTEM"_n);
    py::list dirs;
    if (system.equal(py::str("Windows"))) {
        py::str documents(R"(%USERPROFILE%\Documents\qelt\MorlinkClientAPI\C)");
        py::object profile = f.global("os"_n).attr("environ"_n).attr("get"_n)("USERPROFILE");
        // With USERPROFILE unset the placeholder stays in the path as literal text, so the entry
        // keeps its place at the head of the list.
        dirs.append(profile.is_none() ? documents
                                      : documents.attr("replace"_n)("%USERPROFILE%", profile));
        dirs.append(source_tree_directory(f));
    } else if (system.equal(py::str("Darwin"))) {
        dirs.append("/opt/homebrew/include/zad");
        dirs.append("/usr/local/include/zad");
        dirs.append("/usr/include/zad");
        dirs.append(documents_directory(f));
        dirs.append(source_tree_directory(f));
    } else {
        dirs.append("/usr/local/include/zad");
        dirs.append("/usr/include/zad");
        dirs.append(documents_directory(f));
        dirs.append(source_tree_directory(f));
    }
    return dirs;
}

// Chooses the header directory: a non-empty MORLINK_DIR takes precedence over the whole candidate
// list, and an empty one counts as unset.
py::object morlink_dir(const Call<>& f) {
    py::object has = f.global("_has_headers"_n);
    py::object value = f.global("os"_n).attr("environ"_n).attr("get"_n)("MORLINK_DIR");
    if (!value.is_none() && py::len(value) > 0) {
        py::object nested = os_path(f).attr("join"_n)(value, "zad");
        // The zad subdirectory is used only when the given directory lacks the headers and the
        // subdirectory has them: /opt/x becomes /opt/x/zad. Otherwise the setting is returned as
        // given, even without headers, and no default directory replaces it.
        if (!rt::truthy(has(value)) && rt::truthy(has(nested))) {
            return nested;
        }
        return value;
    }
    py::list dirs = f.global("_header_dirs"_n)();
    for (py::handle dir : dirs) {
        if (rt::truthy(has(dir))) {
            return py::reinterpret_borrow<py::object>(dir);
        }
    }
    // header_dirs above always fills its list; this protects the dirs[0] below should the module's
    // _header_dirs be rebound to something that returns nothing.
    if (py::len(dirs) == 0) {
        return py::str("");
    }
    // No candidate has the headers, yet the preferred one is still returned, so a result from here
    // does not prove that the headers exist.
    return dirs[0];
}

} // namespace

// morlink_dir reaches _has_headers and _header_dirs through these module names, as parse_headers
// does _read_header.
void define_header_location(py::handle module) {
    rt::def<has_headers>(module, "_has_headers");
    rt::def<read_header>(module, "_read_header");
    rt::def<header_dirs>(module, "_header_dirs");
    rt::def<morlink_dir>(module, "_morlink_dir");
}

} // namespace qz::headers
