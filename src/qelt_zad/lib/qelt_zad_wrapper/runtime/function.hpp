// Functions defined from C++ that behave as Python functions do: defaults
// fixed at definition, arguments by position or by name with the
// interpreter's own TypeError wording, method binding on classes, the usual
// __name__/__qualname__/__module__/__defaults__/__doc__ attributes, a
// signature for inspect and help(), and pickling by qualified name.
//
// A body names its parameters in its own type and reads them by name:
//
//     py::object versioned_names(const Call<"name">& f) { f.arg<"name">() ... }
//     rt::def<versioned_names>(module, "_versioned_names");
//
// The parameter list the function publishes is that same type's, so a body
// cannot read a parameter that does not exist or one under another's name:
// both fail to compile.
#pragma once

#include "runtime/globals.hpp"
#include "runtime/names.hpp"
#include "runtime/state.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace qz::rt {

// What a function body sees of its call: the module it was defined in and
// the resolved arguments in parameter order.
class Frame {
  public:
    Frame(PyObject* globals, ModuleState* state, PyObject* const* args)
        : globals_(globals), state_(state), args_(args) {}

    py::dict globals() const { return py::reinterpret_borrow<py::dict>(globals_); }
    ModuleState& state() const { return *state_; }

    // A global as a Python function reads it: module dict, then builtins,
    // else NameError; a global rebound at run time is seen at its next use.
    py::object global(const Name& name) const {
        PyObject* value = state_->globals ? state_->globals->lookup(name) : lookup_uncached(name);
        if (!value) {
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(value);
    }
    void set_global(const Name& name, py::handle value) const;

    // `name(args...)` for a module function: when the global still holds
    // this module's own function with body `Body`, the body runs directly
    // (what the call would do, without its machinery); otherwise whatever
    // the global holds is called.
    template <auto Body, typename... Args>
    py::object call_global(const Name& name, const Args&... args) const;

  protected:
    PyObject* const* args() const { return args_; }

  private:
    PyObject* lookup_uncached(const Name& name) const;

    PyObject* globals_;
    ModuleState* state_;
    PyObject* const* args_;
};

namespace detail {
template <Fixed... Params> consteval bool distinct() {
    std::array<std::string_view, sizeof...(Params)> names{Params.view()...};
    for (size_t i = 0; i < names.size(); ++i) {
        for (size_t j = i + 1; j < names.size(); ++j) {
            if (names[i] == names[j]) {
                return false;
            }
        }
    }
    return true;
}
} // namespace detail

// A call of a function whose parameters are `Params`, in order.
template <Fixed... Params> class Call : public Frame {
    static_assert(detail::distinct<Params...>(), "duplicate parameter name");

  public:
    explicit Call(const Frame& frame) : Frame(frame) {}

    static constexpr std::array<const char*, sizeof...(Params)> names{Params.text...};

    template <Fixed Param> py::handle arg() const {
        constexpr size_t index = index_of<Param>();
        static_assert(index < sizeof...(Params), "no parameter of that name");
        return args()[index];
    }

  private:
    template <Fixed Param> static consteval size_t index_of() {
        std::array<std::string_view, sizeof...(Params)> all{Params.view()...};
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i] == Param.view()) {
                return i;
            }
        }
        return all.size();
    }
};

using Thunk = py::object (*)(const Frame&);

// Creates the function type once per module; kept in the module state.
PyObject* create_function_type(PyObject* module);

namespace detail {
template <typename Body> struct body_traits;
template <Fixed... Params> struct body_traits<py::object (*)(const Call<Params...>&)> {
    using call = Call<Params...>;
};

template <auto Body> py::object thunk(const Frame& frame) {
    using call = typename body_traits<decltype(Body)>::call;
    return Body(call(frame));
}

py::object make_function(py::handle module, const char* name, const char* qualname,
                         const char* const* params, size_t count, Thunk thunk, py::object defaults);

// Whether `value` is a function with that body defined by the module whose
// state is `state`.
bool is_function_with(PyObject* value, Thunk thunk, const ModuleState& state);
} // namespace detail

template <auto Body, typename... Args>
py::object Frame::call_global(const Name& name, const Args&... args) const {
    using call = typename detail::body_traits<decltype(Body)>::call;
    static_assert(sizeof...(Args) == call::names.size(), "every argument must be given");
    py::object function = global(name);
    PyObject* values[] = {nullptr, py::handle(args).ptr()...};
    if (detail::is_function_with(function.ptr(), &detail::thunk<Body>, *state_)) {
        return Body(call(Frame(globals_, state_, values + 1)));
    }
    PyObject* result = PyObject_Vectorcall(
        function.ptr(), values + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!result) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// Builds a function bound to `module`'s globals. `defaults` covers the last
// parameters, as a Python function's __defaults__ does (None for none).
template <auto Body>
py::object make_function(py::handle module, const char* name, const char* qualname,
                         py::object defaults = py::none()) {
    using call = typename detail::body_traits<decltype(Body)>::call;
    return detail::make_function(module, name, qualname, call::names.data(), call::names.size(),
                                 &detail::thunk<Body>, std::move(defaults));
}

} // namespace qz::rt
