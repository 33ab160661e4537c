#include "runtime/function.hpp"
#include "runtime/python.hpp"
#include "runtime/state.hpp"

#include <cstddef>
#include <string>

#if PY_VERSION_HEX >= 0x030C0000
#define QZ_T_PYSSIZET Py_T_PYSSIZET
#define QZ_READONLY Py_READONLY
#else
#include <structmember.h>
#define QZ_T_PYSSIZET T_PYSSIZET
#define QZ_READONLY READONLY
#endif

namespace qz::rt {
namespace {

// No function of the module takes more parameters than this.
constexpr Py_ssize_t max_params = 16;

struct NativeFunction {
    PyObject_HEAD vectorcallfunc vectorcall;
    Body body;
    PyObject* params;   // tuple of interned str
    PyObject* defaults; // tuple, or nullptr for none
    PyObject* name;
    PyObject* qualname;
    PyObject* module_name;
    PyObject* globals;
    PyObject* module;
    PyObject* weakreflist;
};

NativeFunction* as_function(PyObject* self) {
    return reinterpret_cast<NativeFunction*>(self);
}

// The wording of argument errors changes between interpreter versions (3.13
// added keyword suggestions). Let the interpreter word it: call a Python
// function of the same signature, qualified name and defaults with the same
// arguments. Only reached on the error path.
void raise_signature_error(NativeFunction* f, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) {
    try {
        std::string source = "def stub(";
        Py_ssize_t nparams = PyTuple_GET_SIZE(f->params);
        for (Py_ssize_t i = 0; i < nparams; ++i) {
            if (i) {
                source += ", ";
            }
            source += PyUnicode_AsUTF8(PyTuple_GET_ITEM(f->params, i));
        }
        source += "): pass\n";
        py::module_ builtins = py::module_::import("builtins");
        py::dict ns;
        ns["__builtins__"] = builtins;
        builtins.attr("exec")(py::str(source), ns);
        py::object stub = ns["stub"];
        stub.attr("__qualname__") = py::handle(f->qualname);
        stub.attr("__defaults__") = f->defaults ? py::handle(f->defaults) : py::none();
        PyObject* result = PyObject_Vectorcall(stub.ptr(), args, nargsf, kwnames);
        if (result) {
            Py_DECREF(result);
            PyErr_Format(PyExc_TypeError, "%U() got invalid arguments", f->qualname);
        }
    } catch (...) {
        set_error_from_current_exception();
    }
}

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
        if (equal < 0) {
            PyErr_Clear();
        }
    }
    return -1;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    NativeFunction* f = as_function(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nparams = PyTuple_GET_SIZE(f->params);
    PyObject* slots[max_params] = {};

    if (nargs > nparams) {
        raise_signature_error(f, args, nargsf, kwnames);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        slots[i] = args[i];
    }
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            Py_ssize_t index = param_index(f, PyTuple_GET_ITEM(kwnames, k));
            if (index < 0 || slots[index]) {
                raise_signature_error(f, args, nargsf, kwnames);
                return nullptr;
            }
            slots[index] = args[nargs + k];
        }
    }
    Py_ssize_t ndefaults = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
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

    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        return nullptr;
    }
    PyObject* result = nullptr;
    try {
        Frame frame(f->globals, f->module, slots);
        result = f->body(frame).release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        result = nullptr;
    }
    Py_LeaveRecursiveCall();
    return result;
}

// Binding on attribute access from an instance, as Python functions bind.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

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
    return 0;
}

int function_clear(PyObject* self) {
    NativeFunction* f = as_function(self);
    Py_CLEAR(f->params);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module_name);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->module);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakreflist) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    type->tp_free(self);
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

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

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
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "qelt_zad.lib.qelt_zad_wrapper.function",
    sizeof(NativeFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

} // namespace

ModuleState& Frame::state() const {
    return state_of(module_);
}

py::object Frame::global(const char* name) const {
    PyObject* value = PyDict_GetItemString(globals_, name);
    if (!value) {
        value = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    }
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

void Frame::set_global(const char* name, py::handle value) const {
    if (PyDict_SetItemString(globals_, name, value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

PyObject* create_function_type(PyObject* module) {
    return PyType_FromModuleAndSpec(module, &function_spec, nullptr);
}

py::object make_function(py::handle module, const FunctionDef& def, py::object defaults) {
    if (static_cast<Py_ssize_t>(def.params.size()) > max_params) {
        throw std::logic_error("too many parameters");
    }
    auto* type = reinterpret_cast<PyTypeObject*>(state_of(module.ptr()).function_type);
    auto* f = PyObject_GC_New(NativeFunction, type);
    if (!f) {
        throw py::error_already_set();
    }
    f->vectorcall = function_vectorcall;
    f->body = def.body;
    f->params = nullptr;
    f->defaults = nullptr;
    f->name = nullptr;
    f->qualname = nullptr;
    f->module_name = nullptr;
    f->globals = nullptr;
    f->module = nullptr;
    f->weakreflist = nullptr;
    // Owned from here on, so a failure below releases it.
    auto owner = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));

    py::tuple params(def.params.size());
    size_t i = 0;
    for (const char* param : def.params) {
        PyObject* interned = PyUnicode_InternFromString(param);
        if (!interned) {
            throw py::error_already_set();
        }
        PyTuple_SET_ITEM(params.ptr(), i++, interned);
    }
    PyObject* globals = PyModule_GetDict(module.ptr());
    f->params = params.release().ptr();
    if (!defaults.is_none()) {
        f->defaults = py::tuple(defaults).release().ptr();
    }
    f->name = py::str(def.name).release().ptr();
    f->qualname = py::str(def.qualname).release().ptr();
    f->module_name = Py_NewRef(PyDict_GetItemString(globals, "__name__"));
    f->globals = Py_NewRef(globals);
    f->module = Py_NewRef(module.ptr());
    PyObject_GC_Track(f);
    return owner;
}

} // namespace qz::rt
