// The scaling of the devices' analog channels, one scaling record per
// device: read, calibrated, read from the factory values, written and reset.
// The readers hand out live wrappers over new records, which the writer
// takes back.
#include "session/session.hpp"

#include <array>

namespace qz::session {
namespace {

// A model's scaling record type and the function that reads or writes it.
struct ScalingCall {
    const rt::Name* model;
    const char* record_type;
    const rt::Name* function;
};

using ScalingCalls = std::array<ScalingCall, 3>;

// `_ffi_struct_wrap(record, name_map=name_maps.get(record_type, {}))`.
py::object wrap_scaling(const rt::Frame& f, py::handle record, const char* record_type) {
    py::object name_map =
        rt::call_method(f.global("name_maps"_n), "get"_n, py::str(record_type), py::dict());
    py::object wrap = f.global("_ffi_struct_wrap"_n);
    PyObject* args[] = {record.ptr(), name_map.ptr()};
    auto names = py::make_tuple(py::handle("name_map"_n.str));
    return rt::owned(PyObject_Vectorcall(wrap.ptr(), args, 1, names.ptr()));
}

// A new record of the model's type, filled by its function, wrapped.
py::object read_scaling(const rt::Frame& f, py::handle self, const Device& device,
                        const ScalingCall& call) {
    py::object record = ffi_new(f, py::str(call.record_type) + py::str(" *"));
    library_call(f, *call.function, SessionHandle{self}, DeviceName{self, device.index}, record);
    return wrap_scaling(f, record, call.record_type);
}

// One wrapper per device, read by the function of its model.
py::object scaling_of_each_device(const rt::Frame& f, py::handle self, const ScalingCalls& calls) {
    py::list result;
    for_each_device(f, self, [&](const Device& device) {
        for (const ScalingCall& call : calls) {
            if (device.is(f, *call.model)) {
                result.append(read_scaling(f, self, device, call));
                return;
            }
        }
        // A device of no known model has no record to read; None keeps the
        // list in step with the session's devices, and SetScaling passes
        // over it.
        result.append(py::none());
    });
    return result;
}

// What a scaling entry stands for: its wrapped record, or the entry itself.
py::object record_of_entry(py::handle entry) {
    PyObject* record = PyObject_GetAttr(entry.ptr(), "_ffi_struct"_n.str);
    if (!record) {
        // Whatever the lookup raised, the entry is taken as the record.
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(entry);
    }
    return py::reinterpret_steal<py::object>(record);
}

// Only C data goes to the library as a record: cffi would make a record
// out of a list or a tuple, and a null pointer out of None.
void refuse_unless_c_data(const rt::Frame& f, py::handle record, const Device& device,
                          const char* record_type) {
    int is_c_data =
        PyObject_IsInstance(record.ptr(), rt::getattr(f.global("_ffi"_n), "CData"_n).ptr());
    if (is_c_data < 0) {
        throw py::error_already_set();
    }
    if (!is_c_data) {
        PyErr_Format(PyExc_TypeError,
                     "scaling[%zd] must be a scaling wrapper, a %s pointer or a dict, not %.200s",
                     device.index, record_type, Py_TYPE(record.ptr())->tp_name);
        throw py::error_already_set();
    }
}

// cffi hands a `void *`, a null pointer or an empty array on as a record
// pointer, and the library would then read a whole record from memory that
// holds none. A pointer of another record type is left to cffi, which
// refuses it itself.
void refuse_untyped_or_empty(const rt::Frame& f, py::handle record, const Device& device,
                             const char* record_type) {
    py::object ctype = rt::call_method(f.global("_ffi"_n), "typeof"_n, record);
    py::object kind = rt::getattr(ctype, "kind"_n);
    const char* refused = nullptr;
    if (equal(kind, py::str("pointer"))) {
        if (!rt::truthy(record)) {
            refused = " NULL";
        } else if (equal(rt::getattr(rt::getattr(ctype, "item"_n), "kind"_n), py::str("void"))) {
            refused = "";
        }
    } else if (equal(kind, py::str("array")) && length(record) == 0) {
        refused = " of length 0";
    }
    if (refused) {
        py::str cname(rt::getattr(ctype, "cname"_n));
        PyErr_Format(PyExc_TypeError,
                     "scaling[%zd] must be a scaling wrapper, a %s pointer or a dict, not cdata "
                     "'%U'%s",
                     device.index, record_type, cname.ptr(), refused);
        throw py::error_already_set();
    }
}

} // namespace

py::object zad::get_scaling(const Call<"self">& f) {
    return scaling_of_each_device(
        f, f.arg<"self">(),
        {{
            {&"DEVICE_TYPE_TORVA"_n, "ZAD_TORVA_SCALING", &"ZAD_TORVA_GetScaling"_n},
            {&"DEVICE_TYPE_MERIX"_n, "ZAD_MERIX_SCALING", &"ZAD_MERIX_GetScaling"_n},
            {&"DEVICE_TYPE_CASSEL"_n, "ZAD_CASSEL_SCALING", &"ZAD_CASSEL_GetScaling"_n},
        }});
}

py::object zad::calibrate(const Call<"self">& f) {
    return scaling_of_each_device(
        f, f.arg<"self">(),
        {{
            {&"DEVICE_TYPE_TORVA"_n, "ZAD_TORVA_SCALING", &"ZAD_TORVA_Calibrate"_n},
            {&"DEVICE_TYPE_MERIX"_n, "ZAD_MERIX_SCALING", &"ZAD_MERIX_Calibrate"_n},
            {&"DEVICE_TYPE_CASSEL"_n, "ZAD_CASSEL_SCALING", &"ZAD_CASSEL_Calibrate"_n},
        }});
}

py::object zad::set_scaling(const Call<"self", "scaling">& f) {
    py::handle self = f.arg<"self">();
    const ScalingCalls calls = {{
        {&"DEVICE_TYPE_TORVA"_n, "ZAD_TORVA_SCALING", &"ZAD_TORVA_SetScaling"_n},
        {&"DEVICE_TYPE_MERIX"_n, "ZAD_MERIX_SCALING", &"ZAD_MERIX_SetScaling"_n},
        {&"DEVICE_TYPE_CASSEL"_n, "ZAD_CASSEL_SCALING", &"ZAD_CASSEL_SetScaling"_n},
    }};
    for_each_device(f, self, [&](const Device& device) {
        py::object record = record_of_entry(item(f.arg<"scaling">(), device.index));
        if (PyDict_Check(record.ptr())) {
            py::object structs = f.global("_scaling_structs"_n);
            int known = PySequence_Contains(structs.ptr(), device.type.ptr());
            if (known < 0) {
                throw py::error_already_set();
            }
            if (known) {
                record =
                    rt::call(f.global("_struct_from_dict"_n),
                             rt::owned(PyObject_GetItem(structs.ptr(), device.type.ptr())), record);
            }
        }
        for (const ScalingCall& call : calls) {
            if (device.is(f, *call.model)) {
                refuse_unless_c_data(f, record, device, call.record_type);
                refuse_untyped_or_empty(f, record, device, call.record_type);
                library_call(f, *call.function, SessionHandle{self}, DeviceName{self, device.index},
                             record);
                return;
            }
        }
    });
    return py::none();
}

py::object zad::reset_scaling(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    for_each_device(f, self, [&](const Device& device) {
        if (device.is(f, "DEVICE_TYPE_CASSEL"_n)) {
            library_call(f, "ZAD_CASSEL_ResetScaling"_n, SessionHandle{self},
                         DeviceName{self, device.index});
        }
    });
    return py::none();
}

py::object zad::get_factory_scaling(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    const ScalingCall merix = {&"DEVICE_TYPE_MERIX"_n, "ZAD_MERIX_SCALING",
                               &"ZAD_MERIX_GetFactoryScaling"_n};
    py::list result;
    for_each_device(f, self, [&](const Device& device) {
        if (device.is(f, *merix.model)) {
            result.append(read_scaling(f, self, device, merix));
        }
    });
    return result;
}

} // namespace qz::session
