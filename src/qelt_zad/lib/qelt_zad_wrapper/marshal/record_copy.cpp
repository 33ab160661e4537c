/*
 * Stores into a C record and reads of its arrays are carried out here on private memory. A store
 * takes the units of the record's type from StoreLayouts, snapshots the record, lets the layer
 * assign into a copy, and writes back the units whose bytes then differ from the snapshot. An
 * array read needs only the copy. Both gather types, sizes, cells and data pointers first and
 * check the lease last, directly before they touch the record's memory.
 */
#include "marshal/record_copy.hpp"
#include "runtime/lease.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace qz::marshal {
namespace {

using StoreUnit = StoreLayouts::Unit;

bool unit_kind_is(Layer& layer, py::handle ctype, const rt::Name& kind) {
    return layer.ctype_attr(ctype, "kind"_n).equal(py::handle(kind));
}

// The units of a value of `ctype` at `base`, appended: records field by
// field (nested ones down to their scalars), arrays element by element but
// a char array (a name) whole, anything else whole.
void collect_store_units(Layer& layer, py::handle ctype, Py_ssize_t base,
                         std::vector<StoreUnit>& units) {
    if (unit_kind_is(layer, ctype, "struct"_n) || unit_kind_is(layer, ctype, "union"_n)) {
        py::object fields = rt::getattr(ctype, "fields"_n);
        // With no field list to descend into, the record counts as one unit.
        if (fields.is_none()) {
            units.push_back({base, layer.size_of(ctype)});
            return;
        }
        for (py::handle pair : fields) {
            py::object field = py::reinterpret_borrow<py::tuple>(pair)[1];
            Py_ssize_t offset = py::int_(rt::getattr(field, "offset"_n)).cast<Py_ssize_t>();
            collect_store_units(layer, rt::getattr(field, "type"_n), base + offset, units);
        }
        return;
    }
    if (!unit_kind_is(layer, ctype, "array"_n)) {
        units.push_back({base, layer.size_of(ctype)});
        return;
    }
    py::object length = layer.ctype_attr(ctype, "length"_n);
    py::object item = layer.ctype_attr(ctype, "item"_n);
    // An open-ended array has no element count to walk, so it gives no unit.
    if (length.is_none()) {
        return;
    }
    if (layer.ctype_attr(item, "cname"_n).equal(py::handle("char"_n))) {
        units.push_back({base, layer.size_of(ctype)});
        return;
    }
    Py_ssize_t count = length.cast<Py_ssize_t>();
    Py_ssize_t step = layer.size_of(item);
    // Plain items skip the recursion and its attribute lookups per element: with base 8 and step
    // 4, the item at index 2 becomes {16, 4}.
    bool whole_items = !unit_kind_is(layer, item, "struct"_n) &&
                       !unit_kind_is(layer, item, "union"_n) &&
                       !unit_kind_is(layer, item, "array"_n);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (whole_items) {
            units.push_back({base + i * step, step});
        } else {
            collect_store_units(layer, item, base + i * step, units);
        }
    }
}

} // namespace

StoreLayouts::Units StoreLayouts::units_of(Layer& layer, py::handle record_type) {
    auto found = known_.find(record_type.ptr());
    if (found != known_.end()) {
        return found->second.second;
    }
    std::vector<StoreUnit> units;
    collect_store_units(layer, record_type, 0, units);
    // The merge below compares each unit with the last one only, so it needs ascending offsets,
    // which a union's members, all starting at the same place, do not give.
    std::stable_sort(units.begin(), units.end(),
                     [](const StoreUnit& a, const StoreUnit& b) { return a.offset < b.offset; });
    std::vector<StoreUnit> merged;
    for (const StoreUnit& unit : units) {
        if (unit.size <= 0) {
            continue;
        }
        // Units {0, 8} and {4, 8} overlap, as 4 < 8, and become {0, 12}. A following {12, 4} only
        // touches that end and stays a unit of its own.
        if (!merged.empty() && unit.offset < merged.back().offset + merged.back().size) {
            Py_ssize_t end =
                std::max(merged.back().offset + merged.back().size, unit.offset + unit.size);
            merged.back().size = end - merged.back().offset;
        } else {
            merged.push_back(unit);
        }
    }
    auto made = std::make_shared<const std::vector<StoreUnit>>(std::move(merged));
    // The map is keyed by address, so the type must be held with its entry: a freed type's address
    // could be reused by another type, which would then get the wrong layout.
    known_[record_type.ptr()] = {py::reinterpret_borrow<py::object>(record_type), made};
    return made;
}

// Reports the held type objects to Python's cycle collector; Py_VISIT returns early when the
// visitor gives a nonzero result.
int StoreLayouts::traverse(visitproc visit, void* arg) const {
    for (const auto& entry : known_) {
        Py_VISIT(entry.second.first.ptr());
    }
    return 0;
}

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

int store_into_copy(Layer& layer, StoreLayouts& layouts, py::handle record, py::handle actualname,
                    py::handle value, py::handle lease) {
    py::object type = layer.ctype_of(record);
    bool by_pointer = layer.ctype_attr(type, "kind"_n).equal(py::handle("pointer"_n));
    // Size and units must be those of the record pointed to, not of the pointer.
    py::object record_type = by_pointer ? layer.ctype_attr(type, "item"_n) : type;
    Py_ssize_t size = layer.size_of(record_type);
    StoreLayouts::Units units = layouts.units_of(layer, record_type);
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
    // Filled from the snapshot, not from the record again: a change by another writer between two
    // reads would look like part of this store.
    std::memcpy(copied, before.get(), size);
    int result = PyObject_SetAttr(copy.ptr(), actualname.ptr(), value.ptr());
    if (rt::lease_released(lease.ptr())) {
        // A release outranks a refusal by the layer, whose error is dropped for the released one.
        // Other errors, such as a ZeroDivisionError from the value's __index__, go on.
        if (result < 0 && !refusal_pending()) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        rt::raise_released();
    }
    // Whole units: a field another writer changed meanwhile ends as the
    // store made it or as that writer left it, never part of each.
    for (const StoreUnit& unit : *units) {
        const char* made = copied + unit.offset;
        // Compared with the snapshot, not with the record as it is now, so a unit this store left
        // alone is not written, even if another writer has changed it since.
        if (std::memcmp(made, before.get() + unit.offset, unit.size) != 0) {
            std::memcpy(target + unit.offset, made, unit.size);
        }
    }
    return result;
}

py::object copy_of_array(Layer& layer, py::handle array, py::handle lease) {
    py::object type = layer.ctype_of(array);
    Py_ssize_t size = layer.size_of(type);
    // Made before the lease check, because creating an object can start the collector.
    py::object cell = layer.new_cell(type);
    char* copied = layer.data_of(cell);
    char* source = layer.data_of(array);
    refuse_unless_held(lease);
    std::memcpy(copied, source, size);
    return cell;
}

} // namespace qz::marshal
