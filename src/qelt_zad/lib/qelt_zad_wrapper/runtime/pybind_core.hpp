// The part of pybind11 that the module's code uses: handles, objects and
// casts. The full pybind11.h compiles its class and function binding
// machinery into every file that includes it, several seconds each; only
// runtime/python.cpp (for the out-of-line definitions) and the one file that
// makes pybind11 functions include it.
#pragma once

// First, so that pybind11 is compiled with its reference drops and GIL
// re-takes.
#include "runtime/thread_end.hpp"

// Then, so that pybind11's objects that cannot be made raise MemoryError.
#include "runtime/pybind_made.hpp"

#include <pybind11/cast.h>
// Defines what the object checks of pytypes.h call to name a type.
#include <pybind11/detail/class.h>

#include "runtime/pybind_made_end.hpp"
