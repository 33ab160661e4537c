// Reading module globals as a Python function does (module dict, then
// builtins, else NameError) at the price of a comparison while neither dict
// has changed since the last read of that name. Bodies read several globals
// per call, and the record wrappers on every attribute access; a dict
// lookup each time would cost more than the rest of a small body.
#pragma once

#include "runtime/names.hpp"

#include <cstdint>
#include <vector>

namespace qz::rt {

#if PY_VERSION_HEX >= 0x030C0000
// A dict watcher tells of every change of a watched dict: one count for all
// of them, so an entry is good while no watched dict has changed.
extern uint64_t watched_dict_changes;
struct Stamp {
    uint64_t changes = 0;
    bool operator==(const Stamp&) const = default;
};
inline Stamp stamp_of(PyObject*, PyObject*) {
    return {watched_dict_changes};
}
#else
// Every change of a dict gives it a new, never reused version number.
struct Stamp {
    uint64_t globals = 0;
    uint64_t builtins = 0;
    bool operator==(const Stamp&) const = default;
};
inline Stamp stamp_of(PyObject* globals, PyObject* builtins) {
    return {reinterpret_cast<PyDictObject*>(globals)->ma_version_tag,
            reinterpret_cast<PyDictObject*>(builtins)->ma_version_tag};
}
#endif

// A number that changes whenever `dict` changes, once it is watched.
#if PY_VERSION_HEX >= 0x030C0000
inline uint64_t dict_stamp(PyObject*) {
    return watched_dict_changes;
}
#else
inline uint64_t dict_stamp(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#endif
void watch_dict(PyObject* dict);

// `name` as a Python function reads a global: `globals`, then `builtins`,
// else NameError. Borrowed, or nullptr with the error set.
PyObject* lookup_in(PyObject* globals, PyObject* builtins, const Name& name);

class GlobalCache {
  public:
    // Watches both dicts for changes from now on. Both are borrowed: the
    // module keeps its dict, the interpreter its builtins, for longer than
    // the module state that owns the cache.
    GlobalCache(PyObject* globals, PyObject* builtins);

    // The current value of the global `name` (borrowed: valid until the
    // next change of either dict), or nullptr with NameError or the
    // lookup's error set.
    // Changes whenever the module dict or the builtins change.
    Stamp stamp() const { return stamp_of(globals_, builtins_); }

    PyObject* lookup(const Name& name) {
        if (name.id < entries_.size()) {
            const Entry& entry = entries_[name.id];
            if (entry.value && entry.stamp == stamp_of(globals_, builtins_)) {
                return entry.value;
            }
        }
        return lookup_in_dicts(name);
    }

  private:
    struct Entry {
        Stamp stamp;
        PyObject* value = nullptr;
    };

    PyObject* lookup_in_dicts(const Name& name);

    PyObject* globals_;
    PyObject* builtins_;
    std::vector<Entry> entries_;
};

} // namespace qz::rt
