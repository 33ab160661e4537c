// Whether a class still holds the methods it held when the module looked
// at it: the condition for running a method's C++ body directly instead of
// looking it up and calling it, with the same result.
#pragma once

#include "runtime/names.hpp"

#include <initializer_list>
#include <vector>

namespace qz::rt {

class ClassGuard {
  public:
    // Takes `cls` and what it holds under `methods` now; a name the class
    // does not have must stay missing.
    ClassGuard(PyObject* cls, std::initializer_list<const Name*> methods);
    ~ClassGuard();
    ClassGuard(const ClassGuard&) = delete;
    ClassGuard& operator=(const ClassGuard&) = delete;

    PyObject* cls() const { return cls_; }

    // A class keeps its version tag until its dict or bases change, and
    // tags are never reused: while the tag is one already checked, nothing
    // needs looking up.
    bool unchanged() {
        unsigned int tag = reinterpret_cast<PyTypeObject*>(cls_)->tp_version_tag;
        return (tag != 0 && tag == checked_) || recheck();
    }

    int traverse(visitproc visit, void* arg) const;

  private:
    bool recheck();

    PyObject* cls_;
    std::vector<std::pair<const Name*, PyObject*>> methods_;
    unsigned int checked_ = 0;
};

} // namespace qz::rt
