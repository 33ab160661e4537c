// The layer's conversions of a value it stores into a record, or of the
// elements it reads out of an array, can run Python (a value's __index__,
// __int__ or __float__, a dict key's __hash__), and that Python can let
// Close hand the memory back. So they are made on memory of the layer's
// own: the record's memory is touched only right after its lease was found
// held, with nothing in between that runs Python or can start the collector.
#pragma once

#include "marshal/layer.hpp"

#include <memory>
#include <unordered_map>
#include <vector>

namespace qz::marshal {

// The parts of each record type that a store into a copy compares and
// writes back as one: a scalar field, an element of an array of numbers, a
// name. Worked out once per type.
class StoreLayouts {
  public:
    struct Unit {
        Py_ssize_t offset;
        Py_ssize_t size;
    };
    using Units = std::shared_ptr<const std::vector<Unit>>;
    // In order and disjoint: parts that share bytes (a union's members, bit
    // fields of one word) make one unit.
    Units units_of(Layer& layer, py::handle record_type);
    int traverse(visitproc visit, void* arg) const;

  private:
    // By type object, kept alive here: a layout never changes, and the
    // record types are few.
    std::unordered_map<PyObject*, std::pair<py::object, Units>> known_;
};

// `setattr(record, actualname, value)` made on a copy: `record` is one of
// the layer's records (or a pointer to one) lying in memory that `lease`
// covers (null: none). The copy, of the record's own type, takes the
// record's bytes, the layer stores the value into it, and then, if the
// lease is still held, the parts the store changed are written to the
// record, each whole (a scalar field, an element of an array of numbers, a
// name): fields the value does not name keep what they hold meanwhile.
// 0: stored; -1 with the error set: the layer refused the value (what it
// stored before it refused is written too, as a store in place leaves it).
// Raises ValueError (released) where the lease was released meanwhile, and
// then writes nothing; an error the value's own code raised goes on as it
// is.
int store_into_copy(Layer& layer, StoreLayouts& layouts, py::handle record, py::handle actualname,
                    py::handle value, py::handle lease);

// A copy of the layer's array `array`, which lies in memory that `lease`
// covers (null: none), for reading; raises ValueError (released) where the
// lease was released.
py::object copy_of_array(Layer& layer, py::handle array, py::handle lease);

} // namespace qz::marshal
