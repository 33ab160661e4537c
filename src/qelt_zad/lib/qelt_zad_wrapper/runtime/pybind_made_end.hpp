// Ends what pybind_made.hpp began: the module's own code checks these calls
// itself.
#undef PyTuple_New
#undef PyList_New
#undef PyDict_New
#undef PySet_New
#undef PySlice_New
#undef PyBytes_FromString
#undef PyBytes_FromStringAndSize
#undef PyByteArray_FromStringAndSize
#undef PyLong_FromLong
#undef PyLong_FromUnsignedLong
#undef PyLong_FromLongLong
#undef PyLong_FromUnsignedLongLong
#undef PyLong_FromSsize_t
#undef PyLong_FromSize_t
#undef PyFloat_FromDouble
