#include "marshal/record_copy.hpp"
#include "runtime/lease.hpp"

#include <cstring>
#include <memory>

namespace qz::marshal {
namespace {

void refuse_unless_held(py::handle lease) {
    if (rt::lease_released(lease.ptr())) {
        rt::raise_released();
    }
}

// The errors by which the layer refuses a value.
bool refusal_pending() {
    return PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_OverflowError) ||
           PyErr_ExceptionMatches(PyExc_IndexError);
}

} // namespace

int store_into_copy(Layer& layer, py::handle record, py::handle actualname, py::handle value,
                    py::handle lease) {
    py::object type = layer.ctype_of(record);
    bool by_pointer = layer.ctype_attr(type, "kind"_n).equal(py::handle("pointer"_n));
    py::object record_type = by_pointer ? layer.ctype_attr(type, "item"_n) : type;
    Py_ssize_t size = layer.size_of(record_type);
    py::object cell = layer.new_cell(record_type);
    // Of the record's own kind, so that the layer converts and refuses as it
    // would in place.
    py::object copy =
        by_pointer ? cell : rt::owned(PyObject_GetItem(cell.ptr(), py::int_(0).ptr()));
    char* copied = layer.data_of(copy);
    char* target = layer.data_of(record);
    std::unique_ptr<char[]> before(new char[size]);
    refuse_unless_held(lease);
    std::memcpy(before.get(), target, size);
    std::memcpy(copied, before.get(), size);
    int result = PyObject_SetAttr(copy.ptr(), actualname.ptr(), value.ptr());
    if (rt::lease_released(lease.ptr())) {
        if (result < 0 && !refusal_pending()) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        rt::raise_released();
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (copied[i] != before[i]) {
            target[i] = copied[i];
        }
    }
    return result;
}

py::object copy_of_array(Layer& layer, py::handle array, py::handle lease) {
    py::object type = layer.ctype_of(array);
    Py_ssize_t size = layer.size_of(type);
    py::object cell = layer.new_cell(type);
    char* copied = layer.data_of(cell);
    char* source = layer.data_of(array);
    refuse_unless_held(lease);
    std::memcpy(copied, source, size);
    return cell;
}

} // namespace qz::marshal
