/*
 * Implements the module's functions as a Python type whose instances carry a C++ body and behave
 * like plain def functions. A call enters function_vectorcall, which puts the arguments in
 * parameter order and hands them through call_body to the body as a Frame. A call that does not
 * fit goes to raise_signature_error, where a generated Python stub raises the error. make_function
 * builds the instances and needs function_type to be in the module state already.
 */
#include "runtime/function.hpp"
#include "runtime/members.hpp"
#include "runtime/globals.hpp"
#include "runtime/python.hpp"
#include "runtime/state.hpp"

#include <cstddef>
#include <string>

namespace qz::rt {
namespace {

// No function of the module takes more parameters than this.
constexpr Py_ssize_t max_params = 16;

// The object fields from params to module, and stub and signature, are owned references. defaults
// is null for a function without defaults; stub and signature are null until first asked for.
struct NativeFunction {
    PyObject_HEAD vectorcallfunc vectorcall;
    Thunk body;
    PyObject* params;   // tuple of interned str
    PyObject* defaults; // tuple, or nullptr for none
    PyObject* name;
    PyObject* qualname;
    PyObject* module_name;
    PyObject* globals;
    PyObject* module;
    ModuleState* state; // the module's, kept alive by `module`
    PyObject* weakreflist;
    // Made on first need and kept: the Python function that words argument
    // errors, and the inspect.Signature.
    PyObject* stub;
    PyObject* signature;
};

NativeFunction* as_function(PyObject* self) {
    return reinterpret_cast<NativeFunction*>(self);
}

// A Python function of the same parameters, qualified name and defaults.
PyObject* stub_of(NativeFunction* f) {
    // The caller gets a borrowed reference; the function's stub field owns the object.
    if (f->stub) {
        return f->stub;
    }
    // For parameters a and b the source is "def stub(a, b): pass". Defaults are set on the
    // finished object instead, so their values need no source form.
    std::string source = "def stub(";
    Py_ssize_t nparams = PyTuple_GET_SIZE(f->params);
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        if (i) {
            source += ", ";
        }
        source += PyUnicode_AsUTF8(PyTuple_GET_ITEM(f->params, i));
    }
    source += "): pass\n";
    py::dict ns;
    ns["__builtins__"] = py::handle(PyEval_GetBuiltins());
    auto done = py::reinterpret_steal<py::object>(
        PyRun_String(source.c_str(), Py_file_input, ns.ptr(), ns.ptr()));
    if (!done) {
        throw py::error_already_set();
    }
    py::object stub = ns["stub"];
    stub.attr("__qualname__") = py::handle(f->qualname);
    stub.attr("__defaults__") = f->defaults ? py::handle(f->defaults) : py::none();
    f->stub = stub.release().ptr();
    return f->stub;
}

// The wording of argument errors changes between interpreter versions (3.13
// added keyword suggestions). Let the interpreter word it: call a Python
// function of the same signature with the same arguments. Only reached on
// the error path.
void raise_signature_error(NativeFunction* f, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) {
    try {
        PyObject* result = PyObject_Vectorcall(stub_of(f), args, nargsf, kwnames);
        // The caller returns null right after this, so an error must be set even if the stub
        // accepts the call.
        if (result) {
            Py_DECREF(result);
            PyErr_Format(PyExc_TypeError, "%U() got invalid arguments", f->qualname);
        }
    } catch (...) {
        rt::rethrow_if_unwinding();
        set_error_from_current_exception();
    }
}

// Finds the position of the parameter a keyword names, or -1. Parameter names are interned, as
// keywords written in source are, so the identity pass settles the usual call without comparing
// text. The second pass finds equal strings that are not interned, such as keys built at run time.
Py_ssize_t param_index(NativeFunction* f, PyObject* keyword) {
    Py_ssize_t nparams = PyTuple_GET_SIZE(f->params);
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        if (PyTuple_GET_ITEM(f->params, i) == keyword) {
            return i;
        }
    }
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        int equal = PyObject_RichCompareBool(PyTuple_GET_ITEM(f->params, i), keyword, Py_EQ);
        if (equal > 0) {
            return i;
        }
        // A failed comparison counts as no match, and its error must not stay pending while the
        // search goes on.
        if (equal < 0) {
            PyErr_Clear();
        }
    }
    return -1;
}

// Expects one borrowed value per parameter, in parameter order, which the caller keeps alive
// during the call. Gives a new reference, or null with an error set.
PyObject* call_body(NativeFunction* f, PyObject* const* args) {
    // Counts the call against the interpreter's recursion limit, so that a body which calls itself
    // through Python ends in a RecursionError.
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        return nullptr;
    }
    PyObject* result = nullptr;
    try {
        result = f->body(Frame(f->globals, f->state, args)).release().ptr();
    } catch (...) {
        rt::rethrow_if_unwinding();
        set_error_from_current_exception();
        result = nullptr;
    }
    Py_LeaveRecursiveCall();
    return result;
}

// Binds arguments as a def does: positions first, then keywords, then defaults for what is still
// empty. args holds the positional values followed by the keyword values, in the order of kwnames.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    NativeFunction* f = as_function(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nparams = PyTuple_GET_SIZE(f->params);
    // Every argument by position: the caller's array is the frame.
    if (!kwnames && nargs == nparams) {
        return call_body(f, args);
    }
    // Without this check the copy below would silently drop the surplus arguments.
    if (nargs > nparams) {
        raise_signature_error(f, args, nargsf, kwnames);
        return nullptr;
    }
    // Holds borrowed references, null where nothing was given yet. make_function refuses more than
    // max_params parameters, so the array is large enough.
    PyObject* slots[max_params];
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        slots[i] = i < nargs ? args[i] : nullptr;
    }
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            Py_ssize_t index = param_index(f, PyTuple_GET_ITEM(kwnames, k));
            // Either the keyword names no parameter, or its parameter already has a value from a
            // position or an earlier keyword. The index is tested first because -1 must not reach
            // slots.
            if (index < 0 || slots[index]) {
                raise_signature_error(f, args, nargsf, kwnames);
                return nullptr;
            }
            // After 2 positional arguments, the first keyword's value is args[2].
            slots[index] = args[nargs + k];
        }
    }
    Py_ssize_t ndefaults = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    // Defaults belong to the last parameters. With 3 parameters and 1 default this is 2: an empty
    // slot 1 is an error, while an empty slot 2 takes default 2 - 2 = 0. Without defaults it
    // equals nparams, so the null tuple is never read.
    Py_ssize_t first_default = nparams - ndefaults;
    for (Py_ssize_t i = nargs; i < nparams; ++i) {
        if (slots[i]) {
            continue;
        }
        if (i < first_default) {
            raise_signature_error(f, args, nargsf, kwnames);
            return nullptr;
        }
        slots[i] = PyTuple_GET_ITEM(f->defaults, i - first_default);
    }
    return call_body(f, slots);
}

// Binding on attribute access from an instance, as Python functions bind.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // No instance means access through the class, which gives the function itself.
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

// An instance of a heap type owns a reference to its type, so the type is visited too. state is no
// Python object of its own; the visit to module covers it.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    NativeFunction* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->params);
    Py_VISIT(f->defaults);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module_name);
    Py_VISIT(f->globals);
    Py_VISIT(f->module);
    Py_VISIT(f->stub);
    Py_VISIT(f->signature);
    return 0;
}

// Runs for the collector and again from function_dealloc. Py_CLEAR leaves each field null, so the
// second run finds nothing to release.
int function_clear(PyObject* self) {
    NativeFunction* f = as_function(self);
    Py_CLEAR(f->params);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module_name);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->module);
    Py_CLEAR(f->stub);
    Py_CLEAR(f->signature);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked first, so that a collection started by the releases below does not visit a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakreflist) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    type->tp_free(self);
    // Comes last, because tp_free is read from the type and this may be the last reference to it.
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->name);
}
PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->qualname);
}
PyObject* get_module(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->module_name);
}
PyObject* get_globals(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->globals);
}
PyObject* get_doc(PyObject*, void*) {
    Py_RETURN_NONE;
}
PyObject* get_defaults(PyObject* self, void*) {
    PyObject* defaults = as_function(self)->defaults;
    return Py_NewRef(defaults ? defaults : Py_None);
}

// None, as for a def without keyword-only parameters, which these functions cannot have.
PyObject* get_kwdefaults(PyObject*, void*) {
    Py_RETURN_NONE;
}

// Every parameter is positional-or-keyword, as in a plain `def`.
PyObject* get_signature(PyObject* self, void*) {
    NativeFunction* f = as_function(self);
    if (f->signature) {
        return Py_NewRef(f->signature);
    }
    try {
        py::object inspect = import_module("inspect");
        py::object parameter = inspect.attr("Parameter");
        py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
        Py_ssize_t nparams = PyTuple_GET_SIZE(f->params);
        Py_ssize_t ndefaults = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
        py::list params;
        for (Py_ssize_t i = 0; i < nparams; ++i) {
            py::handle name = PyTuple_GET_ITEM(f->params, i);
            // Index into the defaults, negative for a parameter without one. With 4 parameters and
            // 2 defaults, parameter 1 gives -1 and parameter 2 gives 0.
            Py_ssize_t d = i - (nparams - ndefaults);
            if (d >= 0) {
                params.append(parameter(
                    name, kind, py::arg("default") = py::handle(PyTuple_GET_ITEM(f->defaults, d))));
            } else {
                params.append(parameter(name, kind));
            }
        }
        // Stored only when complete, so after a failure the next access tries again.
        f->signature = inspect.attr("Signature")(params).release().ptr();
    } catch (...) {
        rt::rethrow_if_unwinding();
        set_error_from_current_exception();
        return nullptr;
    }
    return Py_NewRef(f->signature);
}

// Pickled by reference, as a `def` is: the unpickler finds the function
// again under its qualified name in its module.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// No entry has a setter, so the attributes are read-only. inspect.signature takes the parameters
// from __signature__.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The interpreter takes the type's vectorcall and weak reference offsets from these two special
// names when it creates the type.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", QZ_T_PYSSIZET, offsetof(NativeFunction, vectorcall), QZ_READONLY,
     nullptr},
    {"__weaklistoffset__", QZ_T_PYSSIZET, offsetof(NativeFunction, weakreflist), QZ_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// The method descriptor flag lets the interpreter call a method with the instance as first
// argument, without making the bound method that function_descr_get returns. Python code cannot
// instantiate the type, so it cannot create a function with unset fields.
PyType_Spec function_spec = {
    "qelt_zad.lib.qelt_zad_wrapper.function",
    sizeof(NativeFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

} // namespace

PyObject* Frame::lookup_uncached(const Name& name) const {
    return lookup_in(globals_, PyEval_GetBuiltins(), name);
}

void Frame::set_global(const Name& name, py::handle value) const {
    if (PyDict_SetItem(globals_, name.str, value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// Gives a new reference, or null with an error set; it does not throw.
PyObject* create_function_type(PyObject* module) {
    return PyType_FromModuleAndSpec(module, &function_spec, nullptr);
}

namespace detail {

bool is_function_with(PyObject* value, Thunk thunk, const ModuleState& state) {
    // Each module instance has its own function type.
    return Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(state.function_type) &&
           as_function(value)->body == thunk;
}

// Builds a function that belongs to the module. defaults is None or a sequence for the last
// parameters. Both limits are checked before anything is allocated, and failures are thrown.
py::object make_function(py::handle module, const char* name, const char* qualname,
                         const char* const* params, size_t count, Thunk thunk,
                         py::object defaults) {
    if (static_cast<Py_ssize_t>(count) > max_params) {
        throw std::logic_error("too many parameters");
    }
    py::tuple defaults_tuple;
    if (!defaults.is_none()) {
        defaults_tuple = py::tuple(defaults);
        if (py::len(defaults_tuple) > count) {
            throw std::logic_error("more defaults than parameters");
        }
    }
    auto* type = reinterpret_cast<PyTypeObject*>(state_of(module.ptr()).function_type);
    auto* f = PyObject_GC_New(NativeFunction, type);
    if (!f) {
        throw py::error_already_set();
    }
    f->vectorcall = function_vectorcall;
    f->body = thunk;
    // The allocation does not zero these fields, and function_dealloc reads them if a later step
    // fails, so all are set before owner takes the object.
    f->params = nullptr;
    f->defaults = nullptr;
    f->name = nullptr;
    f->qualname = nullptr;
    f->module_name = nullptr;
    f->globals = nullptr;
    f->module = nullptr;
    f->state = nullptr;
    f->weakreflist = nullptr;
    f->stub = nullptr;
    f->signature = nullptr;
    // Owned from here on, so a failure below releases it.
    auto owner = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));

    py::tuple names(count);
    for (size_t i = 0; i < count; ++i) {
        // Interned for the identity pass in param_index.
        PyObject* interned = PyUnicode_InternFromString(params[i]);
        if (!interned) {
            throw py::error_already_set();
        }
        PyTuple_SET_ITEM(names.ptr(), i, interned);
    }
    PyObject* globals = PyModule_GetDict(module.ptr());
    f->params = names.release().ptr();
    if (!defaults.is_none()) {
        f->defaults = defaults_tuple.release().ptr();
    }
    f->name = py::str(name).release().ptr();
    f->qualname = py::str(qualname).release().ptr();
    f->module_name = Py_NewRef(PyDict_GetItemString(globals, "__name__"));
    f->globals = Py_NewRef(globals);
    f->module = Py_NewRef(module.ptr());
    f->state = &state_of(module.ptr());
    // Tracked only once every field is set, so the collector never visits a half-built function.
    // Untracking one that failed earlier does nothing.
    PyObject_GC_Track(f);
    return owner;
}

} // namespace detail

} // namespace qz::rt
