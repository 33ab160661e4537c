// The configuration wrapper: one device's entry of the library's
// configuration list, seen as the record wrapper of its model's
// configuration record, with the device type as a plain attribute.
#include "marshal/access.hpp"
#include "marshal/wrappers.hpp"
#include "runtime/lease.hpp"
#include "runtime/routed_class.hpp"

namespace qz::marshal {
namespace {

// Model record type by device type 1, 2, 3.
constexpr const char* model_records[] = {"ZAD_TORVA_CONFIGURATION", "ZAD_MERIX_CONFIGURATION",
                                         "ZAD_CASSEL_CONFIGURATION"};

// The entry of the three-entry model table for `device_type`. Only 1 to 3
// select one: 0 and negative types are refused like any other, not taken
// from the end of the table.
py::str model_record(py::handle device_type) {
    py::object index = device_type - py::int_(1);
    if (!PyIndex_Check(index.ptr())) {
        // What indexing a list with it raises.
        py::list table;
        return table[index];
    }
    Py_ssize_t position = PyNumber_AsSsize_t(index.ptr(), PyExc_IndexError);
    if (position == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (position < 0 || position >= 3) {
        throw py::index_error("list index out of range");
    }
    return py::str(model_records[position]);
}

// `entry.name`, read only while the list `entry` lies in is still the
// session's: the wrapper's lease (given before __init__ where the session
// makes it) is checked right before, and cffi's reads of its own data run
// no Python code and start no collection in between (nor before a read of
// the field's own fields that follows at once).
py::object entry_field(py::handle self, py::handle entry, const rt::Name& name) {
    if (rt::lease_released(rt::routed_lease(self.ptr()))) {
        rt::raise_released();
    }
    return rt::getattr(entry, name);
}

py::object config_init(const Call<"self", "ffi_struct">& f) {
    py::handle self = f.arg<"self">();
    py::handle entry = f.arg<"ffi_struct">();
    py::object device_type = rt::getattr(entry_field(self, entry, "DeviceInfo"_n), "DeviceType"_n);
    if (PyObject_SetAttr(self.ptr(), "DeviceType"_n.str, device_type.ptr()) < 0) {
        throw py::error_already_set();
    }
    py::str cstr = model_record(rt::getattr(self, "DeviceType"_n));
    py::object pointer_type = cstr + py::str(" *");
    // The record's address is read from the entry last; what follows reads
    // none of the list.
    py::object pointer = rt::call_method(f.global("_ffi"_n), "cast"_n, pointer_type,
                                         entry_field(self, entry, "Configuration"_n));
    py::object record = pointer[py::int_(0)];
    py::object wrapper_init = rt::getattr(f.global("_ffi_struct_wrap"_n), "__init__"_n);
    py::object row = f.global("name_maps"_n)[cstr];
    rt::call(wrapper_init, self, record, row);
    return py::none();
}

} // namespace

void define_config_wrapper(py::handle module) {
    py::object base =
        py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()))["_ffi_struct_wrap"];
    rt::bind(module, "_config_wrap",
             rt::make_class(module, "_config_wrap", "_config_wrap", py::make_tuple(base),
                            {{"__init__", rt::make_function<config_init>(module, "__init__",
                                                                  "_config_wrap.__init__")}}));
}

} // namespace qz::marshal
