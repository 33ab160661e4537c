#include "runtime/globals.hpp"

namespace qz::rt {

Name make_name(const char* text) {
    // Numbered in order of first use; only ever touched with the GIL held.
    static uint32_t next_id = 0;
    PyObject* interned = PyUnicode_InternFromString(text);
    if (!interned) {
        throw py::error_already_set();
    }
    return {interned, next_id++};
}

namespace {

#if PY_VERSION_HEX >= 0x030C0000
int dict_watcher = -1;

int count_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++watched_dict_changes;
    return 0;
}

void watch(PyObject* dict) {
    if (dict_watcher < 0) {
        dict_watcher = PyDict_AddWatcher(count_change);
        if (dict_watcher < 0) {
            throw py::error_already_set();
        }
    }
    if (PyDict_Watch(dict_watcher, dict) < 0) {
        throw py::error_already_set();
    }
}
#else
void watch(PyObject*) {}
#endif

} // namespace

#if PY_VERSION_HEX >= 0x030C0000
uint64_t watched_dict_changes = 1;
#endif

void watch_dict(PyObject* dict) {
    watch(dict);
}

GlobalCache::GlobalCache(PyObject* globals, PyObject* builtins)
    : globals_(globals), builtins_(builtins) {
    watch(globals);
    watch(builtins);
}

PyObject* lookup_in(PyObject* globals, PyObject* builtins, const Name& name) {
    PyObject* value = PyDict_GetItemWithError(globals, name.str);
    if (!value && !PyErr_Occurred()) {
        value = PyDict_GetItemWithError(builtins, name.str);
        if (!value && !PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.str);
        }
    }
    return value;
}

PyObject* GlobalCache::lookup_in_dicts(const Name& name) {
    // Stamped with what was current before the lookup: a change made during
    // it (by a key's __eq__) leaves the entry stale, never wrong.
    Stamp before = stamp_of(globals_, builtins_);
    PyObject* value = lookup_in(globals_, builtins_, name);
    if (name.id >= entries_.size()) {
        entries_.resize(name.id + 1);
    }
    entries_[name.id] = {before, value};
    return value;
}

} // namespace qz::rt
