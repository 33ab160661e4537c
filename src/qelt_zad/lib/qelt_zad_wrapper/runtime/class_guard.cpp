/*
 * Remembers what a class holds under a list of method names and tells cheaply whether that still
 * holds. The constructor keeps a reference to each method found and runs recheck(), which looks
 * the names up again, compares by identity and then records the class's version tag. unchanged()
 * tests that tag first and returns to recheck() only when it is zero or differs. With name
 * tracking on, a recheck that finds the methods in place also rebuilds the name set behind
 * lacks().
 */
#include "runtime/class_guard.hpp"

namespace qz::rt {

ClassGuard::ClassGuard(PyObject* cls, std::initializer_list<const Name*> methods, bool track_names)
    : cls_(Py_NewRef(cls)), track_names_(track_names) {
    for (const Name* method : methods) {
        PyObject* found = PyObject_GetAttr(cls, method->str);
        if (!found) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
        }
        // Takes over the new reference; a null entry records that the name was missing.
        methods_.emplace_back(method, found);
    }
    // The result can be ignored: without a tag checked_ stays 0, and unchanged() looks again.
    recheck();
}

ClassGuard::~ClassGuard() {
    for (auto& [name, method] : methods_) {
        Py_XDECREF(method);
    }
    Py_XDECREF(names_);
    Py_DECREF(cls_);
}

bool ClassGuard::recheck() {
    for (auto& [name, method] : methods_) {
        // The lookup through the type's cache also gives it a tag.
        PyObject* found = PyObject_GetAttr(cls_, name->str);
        if (!found) {
            PyErr_Clear();
        }
        Py_XDECREF(found);
        if (found != method) {
            return false;
        }
    }
    checked_ = reinterpret_cast<PyTypeObject*>(cls_)->tp_version_tag;
    if (track_names_) {
        collect_names();
    }
    return checked_ != 0;
}

void ClassGuard::collect_names() {
    Py_CLEAR(names_);
    PyObject* names = PySet_New(nullptr);
    if (!names) {
        PyErr_Clear();
        return;
    }
    PyObject* mro = reinterpret_cast<PyTypeObject*>(cls_)->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        PyObject* dict = PyType_GetDict(base);
#else
        PyObject* dict = Py_XNewRef(base->tp_dict);
#endif
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        bool ok = dict != nullptr;
        while (ok && PyDict_Next(dict, &pos, &key, &value)) {
            // Hashing an exact str runs no Python code, so the dict cannot change under
            // PyDict_Next.
            ok = PyUnicode_CheckExact(key) && PySet_Add(names, key) == 0;
        }
        Py_XDECREF(dict);
        if (!ok) {
            PyErr_Clear();
            Py_DECREF(names);
            return;
        }
    }
    names_ = names;
}

int ClassGuard::traverse(visitproc visit, void* arg) const {
    Py_VISIT(cls_);
    Py_VISIT(names_);
    for (const auto& [name, method] : methods_) {
        Py_VISIT(method);
    }
    return 0;
}

} // namespace qz::rt
