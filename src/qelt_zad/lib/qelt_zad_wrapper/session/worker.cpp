// Acquisition, the worker's side: start acquisition and streaming, fill
// each requested buffer by polling ZAD_GetData, answer, stop.
//
// Polling runs flat out, so it runs without the GIL wherever the result
// cannot differ from the calls made through the layer: with the GIL the
// worker takes a snapshot of what a poll reads (the handle cell, N_ch, the
// library function, the buffer, the time-out) and checks that nothing the
// module relies on was replaced (`timer`, `_chk`, `_ffi`, the prototype of
// ZAD_GetData); then it polls natively until the session's attributes are
// written through their routing, a few milliseconds have passed (checked
// after every poll, so that a change made behind the routing is seen that
// late at most), a time-out is due, or anything else needs Python.
// Otherwise each poll runs with the GIL, through the layer, step by step;
// so does the rest of the call once the handle cell is one the native poll
// cannot read safely, or the session no longer holds its connection, where
// the layer raises its own errors. Every poll, native or not, runs under the
// session lock, so that Close waits for the one in the library.
#include "bootstrap/definitions.hpp"
#include "marshal/layer.hpp"
#include "runtime/routed_class.hpp"
#include "runtime/session_lock.hpp"
#include "runtime/state.hpp"
#include "session/exchange.hpp"
#include "session/session.hpp"

#include "ZADClientAPI.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace qz::session {
namespace {

using GetDataFunction = ZAD_RESULT (*)(ZAD_HANDLE, size_t*, float*, size_t);

// How long native polling goes on before the worker looks at the module
// again with the GIL: what a change made behind the routing may be late.
constexpr double refresh_seconds = 0.005;

// time.perf_counter() as the interpreter computes it.
double monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    if (ns % 1000000000 == 0) {
        return static_cast<double>(ns / 1000000000);
    }
    return static_cast<double>(ns) / 1e9;
}

// A Python int that fits a size_t, or nothing.
std::optional<size_t> exact_size(py::handle value) {
    if (!PyLong_CheckExact(value.ptr())) {
        return std::nullopt;
    }
    size_t result = PyLong_AsSize_t(value.ptr());
    if (result == static_cast<size_t>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return result;
}

// A number whose comparison with a double is the same in C++ as in Python.
std::optional<double> exact_seconds(py::handle value) {
    if (PyFloat_CheckExact(value.ptr())) {
        return PyFloat_AS_DOUBLE(value.ptr());
    }
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        long long whole = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        constexpr long long exact = 1LL << 53;
        if (!overflow && whole > -exact && whole < exact) {
            return static_cast<double>(whole);
        }
        PyErr_Clear();
    }
    return std::nullopt;
}

uintptr_t address_of(const rt::Frame& f, py::handle cdata) {
    return marshal::address_of(f.global("_ffi"_n), cdata);
}

// `self.do` tests true.
bool requests_open(py::handle self) {
    return rt::truthy(rt::getattr(self, "do"_n));
}

// One request of `GetData` as the worker fills it.
class Fill {
  public:
    // `layer_only` is the call's: once set, every poll of the call runs
    // through the layer.
    Fill(const rt::Frame& f, py::handle self, py::object scan_count, py::object size,
         py::object samples, bool& layer_only)
        : f_(f), self_(self), scan_count_(std::move(scan_count)), size_(std::move(size)),
          samples_(std::move(samples)), writes_(rt::routed_writes(self.ptr())),
          layer_only_(layer_only) {
        sc_ = ffi_new(f, py::str("size_t *"));
        start_ = rt::call(f.global("timer"_n));
        restart_ = true;
        hold_buffer();
    }
    ~Fill() {
        // Without the GIL the thread is being ended (see thread_exit.hpp):
        // the buffer stays held, as the members' references stay (Kept).
        if (held_ && rt::gil_held()) {
            // The exporter's release and its reference drop may run Python.
            rt::parked_if_ended([this] { PyBuffer_Release(&buffer_); });
        }
    }
    Fill(const Fill&) = delete;
    Fill& operator=(const Fill&) = delete;

    // Polls until the buffer is full, the caller cancels or a time-out.
    void run() {
        double slow_until = 0;
        while (true) {
            if (monotonic_seconds() >= slow_until && take_snapshot()) {
                switch (poll_natively()) {
                case Native::Ended:
                    return;
                case Native::Failed:
                    check_failure();
                    continue;
                case Native::TimeoutDue:
                    if (timed_out(py::float_(pending_now_))) {
                        return;
                    }
                    restart_ = false;
                    continue;
                case Native::Look:
                    // A write that keeps coming between the snapshot and the
                    // poll's turn at the lock (another thread's calls, in
                    // the lock's order) would leave the native road without
                    // a poll for ever: the next one goes through the layer.
                    if (polled_natively_) {
                        continue;
                    }
                    break;
                case Native::Slow:
                    break;
                }
            }
            if (!poll_once()) {
                return;
            }
            if (!snapshot_.valid) {
                slow_until = monotonic_seconds() + refresh_seconds;
            }
        }
    }

    py::object reply() const {
        return py::make_tuple(samples_, py::int_(loops_), py::bool_(timeout_occurred_));
    }
    bool timeout_occurred() const { return timeout_occurred_; }

  private:
    // Ended: the loop's condition is false; Failed: the library refused a
    // poll; TimeoutDue: to be decided with the time-out as it is now; Look:
    // something may have changed; Slow: the next pass needs the layer.
    enum class Native { Ended, Failed, TimeoutDue, Look, Slow };

    struct Snapshot {
        bool valid = false;
        bool requests_open = false;
        uint64_t writes = 0;
        size_t scan_count = 0;
        size_t size = 0;
        size_t n_ch = 0;
        const uint64_t* handle = nullptr;
        rt::Kept<> handle_cell;
        GetDataFunction function = nullptr;
        // What keeps `function` loaded while polls run without the GIL,
        // when other threads may rebind or drop the module's library.
        rt::Kept<> library, ffi;
        double timeout = 0;
        // Taken around each poll; what the session holds is read under it.
        rt::SessionLock* lock = nullptr;
        const rt::SessionHoldings* holdings = nullptr;
    };

    // The buffer's memory, held (and so neither freed nor moved) while the
    // request is open; only a writable buffer whose address is the one the
    // layer would pass takes the native road.
    void hold_buffer() {
        if (PyObject_GetBuffer(samples_.ptr(), &buffer_, PyBUF_WRITABLE) < 0) {
            PyErr_Clear();
            return;
        }
        held_ = true;
        try {
            py::object data = rt::getattr(rt::getattr(samples_, "ctypes"_n), "data"_n);
            buffer_matches_ = exact_size(data) == reinterpret_cast<uintptr_t>(buffer_.buf);
        } catch (py::error_already_set&) {
            buffer_matches_ = false;
        }
    }

    // With the GIL: what native polls need, and whether they may run.
    bool take_snapshot() {
        snapshot_ = Snapshot{};
        if (layer_only_ || !writes_ || !buffer_matches_ || !start_is_float()) {
            return false;
        }
        Snapshot s;
        s.writes = writes_->load(std::memory_order_acquire);
        rt::ModuleState& state = f_.state();
        if (!state.clock || !f_.global("timer"_n).is(py::handle(state.clock)) ||
            !bootstrap::is_module_chk(f_, f_.global("_chk"_n)) || !state.layer ||
            !state.layer->is_cffi(f_.global("_ffi"_n))) {
            return false;
        }
        py::object success = rt::getattr(f_.global("C"_n), "ERROR_SUCCESS"_n);
        auto timeout = exact_seconds(f_.global("AcquisitionTimeout"_n));
        auto scan_count = exact_size(scan_count_);
        auto size = exact_size(size_);
        auto n_ch = exact_size(rt::getattr(self_, "N_ch"_n));
        if (exact_size(success) != 0u || !timeout || !scan_count || !size || !n_ch ||
            *size > static_cast<size_t>(buffer_.len) / sizeof(float)) {
            return false;
        }
        py::object ffi = f_.global("_ffi"_n);
        py::object cell = rt::getattr(self_, "_connectionHandle"_n);
        py::object function = rt::getattr(f_.global("_ffi_dll"_n), "ZAD_GetData"_n);
        if (!state.layer->is_cdata(function)) {
            return false;
        }
        // The prototype the native call assumes, in the layer's declarations.
        auto type_of = [&](py::handle value) { return rt::call_method(ffi, "typeof"_n, value); };
        auto sizeof_ = [&](const char* name) {
            return rt::call_method(ffi, "sizeof"_n, py::str(name)).cast<size_t>();
        };
        const uint64_t* handle = readable_handle(cell, type_of);
        if (!handle) {
            layer_only_ = true;
            return false;
        }
        if (!type_of(function).is(
                type_of(py::str("ZAD_RESULT(*)(ZAD_HANDLE, size_t *, float *, size_t)"))) ||
            sizeof_("ZAD_HANDLE") != sizeof(ZAD_HANDLE) ||
            sizeof_("ZAD_RESULT") != sizeof(ZAD_RESULT)) {
            return false;
        }
        s.requests_open = requests_open(self_);
        s.scan_count = *scan_count;
        s.size = *size;
        s.n_ch = *n_ch;
        s.timeout = *timeout;
        s.handle = handle;
        s.handle_cell = cell;
        s.function = reinterpret_cast<GetDataFunction>(address_of(f_, function));
        s.library = f_.global("_ffi_dll"_n);
        s.ffi = ffi;
        s.lock = rt::routed_session_lock(self_.ptr());
        s.holdings = rt::routed_holdings(self_.ptr());
        if (!s.lock || !s.holdings) {
            return false;
        }
        s.valid = true;
        snapshot_ = std::move(s);
        sc_address_ = reinterpret_cast<size_t*>(address_of(f_, sc_));
        return true;
    }

    bool start_is_float() const { return PyFloat_CheckExact(start_.ptr()); }

    // Where the handle lies, when the cell is one of the layer's that the
    // native poll can read as `cell[0]`: a non-null `ZAD_HANDLE *`, or an
    // array of at least one ZAD_HANDLE. Null for anything else (a null
    // pointer, None, another type, no C data).
    template <typename TypeOf>
    const uint64_t* readable_handle(py::handle cell, const TypeOf& type_of) {
        if (!f_.state().layer->is_cdata(cell) || sizeof(ZAD_HANDLE) != sizeof(uint64_t)) {
            return nullptr;
        }
        py::object type = type_of(cell);
        if (!type.is(type_of(py::str("ZAD_HANDLE *")))) {
            if (!equal(rt::getattr(type, "kind"_n), py::str("array")) ||
                !rt::getattr(type, "item"_n).is(type_of(py::str("ZAD_HANDLE"))) ||
                length(cell) < 1) {
                return nullptr;
            }
        }
        return reinterpret_cast<const uint64_t*>(address_of(f_, cell));
    }

    // Without the GIL, with the session lock held: why the next poll is not
    // to be made natively, if it is not.
    std::optional<Native> stop_before_poll(const Snapshot& s) {
        if (writes_->load(std::memory_order_acquire) != s.writes) {
            return Native::Look;
        }
        if (!s.holdings->holds_connection()) {
            // The layer's road raises what a closed session gives.
            layer_only_ = true;
            return Native::Slow;
        }
        if (!s.requests_open || scantotal_ >= s.scan_count) {
            return Native::Ended;
        }
        // The region polled stays inside the buffer and holds a scan:
        // offset plus left is the size, which the buffer holds. A width that
        // no longer fits the request goes to the layer's road, which refuses
        // it.
        if (s.n_ch && scantotal_ >= (s.size / s.n_ch)) {
            return Native::Slow;
        }
        return std::nullopt;
    }

    // Without the GIL, until something needs it.
    Native poll_natively() {
        const Snapshot& s = snapshot_;
        double start = PyFloat_AS_DOUBLE(start_.ptr());
        const double refresh_at = monotonic_seconds() + refresh_seconds;
        Native outcome = Native::Look;
        polled_natively_ = false;
        {
            // Given back by an explicit call, not by a guard's destructor:
            // at exit the re-take may end the thread by unwinding it.
            PyThreadState* saved = PyEval_SaveThread();
            auto* base = static_cast<float*>(buffer_.buf);
            while (true) {
                // Each poll under the session lock, so that Close hands
                // nothing back while the library has the connection, and
                // nothing is passed once it did. The lock is let go before
                // anything else, and never kept across the GIL's re-take.
                // The acquisition's clock restarts before the poll asks for
                // the lock, as on the layer's road; the wait for the lock is
                // never cut short by the time-out.
                const double asked = restart_ ? monotonic_seconds() : 0.0;
                rt::hold_without_gil(s.lock);
                if (std::optional<Native> stop = stop_before_poll(s)) {
                    rt::release_without_gil(s.lock);
                    outcome = *stop;
                    break;
                }
                const size_t offset = scantotal_ * s.n_ch;
                const size_t left = s.size - offset;
                *sc_address_ = 0;
                if (restart_) {
                    start = asked;
                }
                const ZAD_HANDLE handle = __atomic_load_n(s.handle, __ATOMIC_RELAXED);
                failure_ = s.function(handle, sc_address_, base + offset, left);
                rt::release_without_gil(s.lock);
                polled_natively_ = true;
                if (failure_.ErrorCode != ZAD_ERROR_SUCCESS) {
                    outcome = Native::Failed;
                    break;
                }
                const size_t delivered = *sc_address_;
                const double now = monotonic_seconds();
                if (delivered > 0) {
                    scantotal_ += delivered;
                    loops_ = 0;
                    restart_ = true;
                    if (now >= refresh_at) {
                        break;
                    }
                    continue;
                }
                ++loops_;
                // Due by the time-out last read, or time to read it again:
                // either way decided with the time-out as it is now.
                if (now - start > s.timeout || now >= refresh_at) {
                    pending_now_ = now;
                    outcome = Native::TimeoutDue;
                    break;
                }
                restart_ = false;
            }
            PyEval_RestoreThread(saved);
        }
        start_ = py::float_(start);
        return outcome;
    }

    // The count to hand the library with `fa`, once the region they make
    // is known to lie inside the request's buffer, as the buffer itself
    // gives its extent: else a ValueError. `N_ch` and the request's size are
    // Python's to change while the worker polls, and a region computed from
    // them may start before the buffer or end beyond it. A count the layer
    // cannot take as a size_t (one too large, say) goes to the call as it
    // is, which refuses it; any other is taken as the layer converts it,
    // once, and that value is what the call gets.
    py::object count_inside_buffer(py::handle n_ch, py::handle offset, py::handle left,
                                   py::handle fa) {
        if (no_scan_fits(n_ch, left)) {
            PyErr_Format(PyExc_ValueError,
                         "N_ch is %S: a scan of %S values at value %S would end past the "
                         "request's buffer of %zd values (request size %S)",
                         n_ch.ptr(), n_ch.ptr(), offset.ptr(),
                         static_cast<Py_ssize_t>(held_extent() / sizeof(float)), size_.ptr());
            throw py::error_already_set();
        }
        py::object count = py::reinterpret_borrow<py::object>(left);
        if (!PyLong_CheckExact(left.ptr())) {
            py::object cell =
                rt::call_method(f_.global("_ffi"_n), "new"_n, py::str("size_t *"), left);
            count = item(cell, 0);
        }
        const size_t values = PyLong_AsSize_t(count.ptr());
        if (values == static_cast<size_t>(-1) && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
            return count;
        }
        const auto extent = static_cast<uintptr_t>(held_extent());
        const auto first = reinterpret_cast<uintptr_t>(buffer_.buf);
        bool inside = false;
        if (f_.state().layer->is_cdata(fa)) {
            const uintptr_t start = address_of(f_, fa);
            inside = start >= first && start - first <= extent &&
                     values <= (extent - (start - first)) / sizeof(float);
        }
        if (!inside) {
            PyErr_Format(PyExc_ValueError,
                         "N_ch is %S: a poll of %S values at value %S would lie outside the "
                         "request's buffer of %zd values (request size %S)",
                         n_ch.ptr(), count.ptr(), offset.ptr(),
                         static_cast<Py_ssize_t>(extent / sizeof(float)), size_.ptr());
            throw py::error_already_set();
        }
        return count;
    }

    // The buffer's extent in bytes; a buffer not writable is held as it is.
    Py_ssize_t held_extent() {
        if (!held_) {
            if (PyObject_GetBuffer(samples_.ptr(), &buffer_, PyBUF_SIMPLE) < 0) {
                throw py::error_already_set();
            }
            held_ = true;
        }
        return buffer_.len;
    }

    // Whether a positive whole `N_ch` no longer leaves room for one scan
    // in what is left of the request: a width made wider while the request
    // was filled. With the width the request was made for, what is left
    // holds a scan until the request is full; a poll given less (or a
    // negative count) could take nothing, or would be refused by the layer.
    static bool no_scan_fits(py::handle n_ch, py::handle left) {
        if (!PyIndex_Check(n_ch.ptr()) || !PyIndex_Check(left.ptr())) {
            return false;
        }
        py::object width = rt::owned(PyNumber_Index(n_ch.ptr()));
        py::object room = rt::owned(PyNumber_Index(left.ptr()));
        py::int_ zero(0);
        return compare(width, zero, Py_GT) && compare(room, width, Py_LT);
    }

    // The library's refusal, raised as the layer's call would have it.
    void check_failure() {
        py::object ffi = f_.global("_ffi"_n);
        py::object result = rt::call_method(ffi, "new"_n, py::str("ZAD_RESULT *"));
        rt::call_method(ffi, "memmove"_n, result,
                        py::bytes(reinterpret_cast<const char*>(&failure_), sizeof(failure_)),
                        py::int_(sizeof(failure_)));
        rt::call(f_.global("_chk"_n), item(result, 0));
    }

    // Whether the time since `start` exceeds the time-out as it is now.
    bool timed_out(py::handle now) {
        py::object waited = rt::owned(PyNumber_Subtract(now.ptr(), start_.ptr()));
        if (!rt::truthy(rt::owned(PyObject_RichCompare(
                waited.ptr(), f_.global("AcquisitionTimeout"_n).ptr(), Py_GT)))) {
            return false;
        }
        timeout_occurred_ = true;
        return true;
    }

    // One pass of the poll loop with the GIL, through the layer; false
    // when the loop ends.
    bool poll_once() {
        py::object scantotal = py::int_(scantotal_);
        if (!requests_open(self_) || !rt::truthy(rt::owned(PyObject_RichCompare(
                                         scantotal.ptr(), scan_count_.ptr(), Py_LT)))) {
            return false;
        }
        if (PyObject_SetItem(sc_.ptr(), py::int_(0).ptr(), py::int_(0).ptr()) < 0) {
            throw py::error_already_set();
        }
        py::object n_ch = rt::getattr(self_, "N_ch"_n);
        py::object offset = rt::owned(PyNumber_Multiply(scantotal.ptr(), n_ch.ptr()));
        py::object left = rt::owned(PyNumber_Subtract(size_.ptr(), offset.ptr()));
        py::object data = rt::getattr(rt::getattr(samples_, "ctypes"_n), "data"_n);
        py::object bytes = rt::owned(PyNumber_Multiply(offset.ptr(), py::int_(4).ptr()));
        py::object fa = rt::call_method(f_.global("_ffi"_n), "cast"_n, py::str("float *"),
                                        rt::owned(PyNumber_Add(data.ptr(), bytes.ptr())));
        if (restart_) {
            start_ = rt::call(f_.global("timer"_n));
        }
        py::object count = count_inside_buffer(n_ch, offset, left, fa);
        library_call(f_, "ZAD_GetData"_n, SessionHandle{self_}, sc_, fa, count);
        py::object delivered = item(sc_, 0);
        if (rt::truthy(
                rt::owned(PyObject_RichCompare(delivered.ptr(), py::int_(0).ptr(), Py_GT)))) {
            scantotal_ += delivered.cast<size_t>();
            loops_ = 0;
            restart_ = true;
            return true;
        }
        ++loops_;
        if (timed_out(rt::call(f_.global("timer"_n)))) {
            return false;
        }
        restart_ = false;
        return true;
    }

    const rt::Frame& f_;
    py::handle self_;
    rt::Kept<> scan_count_, size_, samples_;
    const std::atomic<uint64_t>* writes_;
    bool& layer_only_;
    rt::Kept<> sc_;
    size_t* sc_address_ = nullptr;
    Py_buffer buffer_{};
    bool held_ = false;
    bool buffer_matches_ = false;
    Snapshot snapshot_;
    size_t scantotal_ = 0;
    size_t loops_ = 0;
    bool timeout_occurred_ = false;
    rt::Kept<> start_;
    bool restart_ = true;
    // The last native pass made a poll.
    bool polled_natively_ = false;
    double pending_now_ = 0;
    ZAD_RESULT failure_{};
};

constexpr const char* module_name = "qelt_zad.lib.qelt_zad_wrapper";

// A stop warning, issued by `warnings.warn(message, RuntimeWarning)` through
// the module's global `warnings` as it is at the time, from a function of
// the module: its globals are the module's dict (so the warning belongs to
// the module and its registry, where the default action shows a text once
// per place) and its code carries the module's file and the given line.
// The function is made for the warning and kept nowhere.
void warn_stop(const rt::Frame& f, py::handle message, int line) {
    py::dict globals = f.globals();
    py::object filename;
    if (PyObject* file = PyDict_GetItemWithError(globals.ptr(), "__file__"_n.str)) {
        filename = py::reinterpret_borrow<py::object>(file);
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (!filename || !PyUnicode_Check(filename.ptr())) {
        filename = py::str(module_name);
    }
    // The call on line `line`, its `def` on the line before.
    const std::string source = std::string(static_cast<size_t>(std::max(line - 2, 0)), '\n') +
                               "def _stop_warning(message, category):\n"
                               "    warnings.warn(message, category)\n";
    py::object body = rt::owned(
        Py_CompileStringObject(source.c_str(), filename.ptr(), Py_file_input, nullptr, -1));
    py::object code;
    for (py::handle constant :
         py::reinterpret_borrow<py::tuple>(rt::getattr(body, "co_consts"_n))) {
        if (PyCode_Check(constant.ptr())) {
            code = py::reinterpret_borrow<py::object>(constant);
        }
    }
    py::object function = rt::owned(PyFunction_New(code.ptr(), globals.ptr()));
    rt::call(function, message, py::handle(PyExc_RuntimeWarning));
}

// A stop call that fails is reported as a warning and never raised. What
// the warning itself raises (under -W error, say) is handed back, so that
// the stop sequence runs to its end before it goes on: null when nothing was
// raised.
py::object stop_call(const rt::Frame& f, py::handle self, const rt::Name& function,
                     const char* text, int line) {
    // Warned outside the handler: see rt::Handling.
    rt::Kept<> error;
    try {
        library_call(f, function, SessionHandle{self});
        return py::object();
    } catch (...) {
        rt::rethrow_if_unwinding();
        error = current_exception();
    }
    rt::Kept<> raised;
    // As inside `except Exception as e:`, where the warning's own error
    // would carry `e` as its context.
    rt::Handling handling(error);
    try {
        py::object message = rt::owned(PyNumber_Remainder(py::str(text).ptr(), error.ptr()));
        warn_stop(f, message, line);
    } catch (...) {
        rt::rethrow_if_unwinding();
        raised = current_exception();
    }
    return raised;
}

// `self._release_waiter()`, unless the call is cancelled.
void wake_caller(py::handle self, WorkerClaim& claim) {
    if (!claim.enter_queue()) {
        return;
    }
    QueueTurn turn(claim);
    rt::call_method(self, "_release_waiter"_n);
    turn.posted();
}

} // namespace

py::object zad::release_waiter(const Call<"self">& f) {
    py::object replies = rt::getattr(f.arg<"self">(), "done"_n);
    if (!replies.is_none()) {
        try {
            rt::call_method(replies, "put"_n, py::make_tuple(py::none(), 0, false));
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) {
                throw;
            }
        }
    }
    return py::none();
}

py::object zad::getdata(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    WorkerClaim claim(self);
    if (claim.given_up()) {
        return py::none();
    }
    bool acquiring = false;
    // Errors are dealt with outside the handlers: see rt::Handling.
    rt::Kept<> start_error;
    try {
        if (rt::truthy(rt::getattr(self, "IsCreator"_n))) {
            library_call(f, "ZAD_StartAcquisition"_n, SessionHandle{self});
            acquiring = true;
        }
        library_call(f, "ZAD_StartStreaming"_n, SessionHandle{self});
    } catch (...) {
        rt::rethrow_if_unwinding();
        start_error = current_exception();
    }
    if (start_error) {
        set_attr(self, "_acquisitionError"_n, start_error);
        if (acquiring) {
            rt::Kept<> ignored;
            try {
                library_call(f, "ZAD_StopAcquisition"_n, SessionHandle{self});
            } catch (...) {
                rt::rethrow_if_unwinding();
                ignored = current_exception();
            }
        }
        wake_caller(self, claim);
        return py::none();
    }

    rt::Kept<> error;
    try {
        bool layer_only = false;
        while (true) {
            if (!claim.next_request()) {
                break;
            }
            // The queues and the request are held where the thread may be
            // ended: the caller may have let go of them meanwhile.
            rt::Kept<> taken;
            {
                QueueTurn turn(claim);
                rt::Kept<> requests = rt::getattr(self, "do"_n);
                taken = rt::call_method(requests, "get"_n);
            }
            auto request = rt::unpack(taken, 3);
            if (equal(request[0], py::int_(0))) {
                break;
            }
            Fill fill(f, self, std::move(request[0]), std::move(request[1]), std::move(request[2]),
                      layer_only);
            fill.run();
            if (!claim.enter_queue()) {
                break;
            }
            {
                QueueTurn turn(claim);
                rt::Kept<> replies = rt::getattr(self, "done"_n);
                rt::Kept<> reply = fill.reply();
                rt::call_method(replies, "put"_n, reply);
                turn.posted();
            }
            if (fill.timeout_occurred()) {
                break;
            }
        }
    } catch (...) {
        rt::rethrow_if_unwinding();
        error = current_exception();
    }
    // Stored only while the caller still listens; a cancelled call's
    // leftovers (its queues gone) are dropped.
    if (error && !rt::getattr(self, "do"_n).is_none()) {
        set_attr(self, "_acquisitionError"_n, error);
        wake_caller(self, claim);
    }

    // The second stop call runs whatever the first one's warning raised, as
    // in a `finally`; such an error leaves the thread's target after both,
    // for the threading module to report.
    rt::Kept<> raised =
        stop_call(f, self, "ZAD_StopStreaming"_n, "ZAD_StopStreaming failed: %s", __LINE__);
    auto stop_acquisition = [&] {
        if (rt::truthy(rt::getattr(self, "IsCreator"_n))) {
            rt::Kept<> second = stop_call(
                f, self, "ZAD_StopAcquisition"_n,
                "ZAD_StopAcquisition failed, the device may still be acquiring: %s", __LINE__);
            if (second) {
                raised = second;
            }
        }
    };
    if (raised) {
        rt::Handling handling(raised);
        stop_acquisition();
    } else {
        stop_acquisition();
    }
    if (raised) {
        reraise(raised);
    }
    return py::none();
}

} // namespace qz::session
