// Functions defined from C++ that behave as Python functions do: defaults
// fixed at definition, arguments by position or by name with the
// interpreter's own TypeError wording, method binding on classes, and the
// usual __name__/__qualname__/__module__/__defaults__/__doc__ attributes.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace py = pybind11;

namespace qz::rt {

struct ModuleState;

// What a function body sees of its call: the resolved arguments in
// parameter order and the module it was defined in.
class Frame {
  public:
    Frame(PyObject* globals, PyObject* module, PyObject* const* args)
        : globals_(globals), module_(module), args_(args) {}

    py::handle arg(size_t index) const { return args_[index]; }
    py::dict globals() const { return py::reinterpret_borrow<py::dict>(globals_); }
    ModuleState& state() const;

    // A global as a Python function reads it: module dict, then builtins,
    // else NameError. Looked up at every call, never cached.
    py::object global(const char* name) const;
    void set_global(const char* name, py::handle value) const;

  private:
    PyObject* globals_;
    PyObject* module_;
    PyObject* const* args_;
};

using Body = py::object (*)(const Frame&);

// Creates the function type once per module; kept in the module state.
PyObject* create_function_type(PyObject* module);

struct FunctionDef {
    const char* name;
    const char* qualname;
    std::initializer_list<const char*> params;
    Body body;
};

// Builds a function bound to `module`'s globals. `defaults` covers the last
// parameters, as a Python function's __defaults__ does (None for none).
py::object make_function(py::handle module, const FunctionDef& def,
                         py::object defaults = py::none());

} // namespace qz::rt
