#include "runtime/class_guard.hpp"

namespace qz::rt {

ClassGuard::ClassGuard(PyObject* cls, std::initializer_list<const Name*> methods)
    : cls_(Py_NewRef(cls)) {
    for (const Name* method : methods) {
        PyObject* found = PyObject_GetAttr(cls, method->str);
        if (!found) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
        }
        methods_.emplace_back(method, found);
    }
    recheck();
}

ClassGuard::~ClassGuard() {
    for (auto& [name, method] : methods_) {
        Py_XDECREF(method);
    }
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
    return checked_ != 0;
}

int ClassGuard::traverse(visitproc visit, void* arg) const {
    Py_VISIT(cls_);
    for (const auto& [name, method] : methods_) {
        Py_VISIT(method);
    }
    return 0;
}

} // namespace qz::rt
