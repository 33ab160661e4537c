// Acquisition, the caller's side: requests go to the worker thread on `do`,
// filled buffers come back on `done`; with `more`, two buffers alternate so
// that the worker fills one while `more` processes the other.
#include "runtime/routed_class.hpp"
#include "session/exchange.hpp"
#include "session/session.hpp"

namespace qz::session {
namespace {

// A refused scan count or channel count: an assertion while assertions
// run, else (under -O) the same text as a ValueError, since a request of 0
// scans would be taken for the stop request and the call would never end.
[[noreturn]] void refuse(const rt::Frame& f, const char* text) {
    PyErr_SetString(f.state().assertions_enabled ? PyExc_AssertionError : PyExc_ValueError, text);
    throw py::error_already_set();
}

bool greater_than_zero(py::handle value) {
    return rt::truthy(rt::owned(PyObject_RichCompare(value.ptr(), py::int_(0).ptr(), Py_GT)));
}

[[noreturn]] void refuse_second_call() {
    PyErr_SetString(PyExc_RuntimeError,
                    "GetData is already running on this session: one call at a time");
    throw py::error_already_set();
}

// One call at a time: the queues and the worker are the session's. The
// session is claimed before any Python code runs, since another thread
// may take the GIL at any of it and start a call of its own, which would
// replace this call's queues and leave it waiting for ever. The worker
// takes over a part of the claim as it starts and gives it back as its
// `_getdata` returns, so a worker that outlives the call that started it
// (whose wait for it was interrupted) still keeps the session.
class RunningCall {
  public:
    explicit RunningCall(py::handle self) : self_(self) {
        if (!rt::claim_routed(self_.ptr()) && !stale_hand_over()) {
            refuse_second_call();
        }
    }
    ~RunningCall() { rt::release_routed(self_.ptr()); }
    RunningCall(const RunningCall&) = delete;
    RunningCall& operator=(const RunningCall&) = delete;

    // Before the worker starts: its part and the exchange, to take up as it
    // begins on `thread`.
    void hand_to_worker(py::handle thread) {
        exchange_ = std::make_shared<Exchange>();
        hand_over(self_, thread, exchange_);
        rt::hand_claim(self_.ptr());
    }
    Exchange& exchange() { return *exchange_; }
    // The stop, told natively first. A thread whose start failed may have
    // begun or not, and may yet: unless its worker has taken the exchange
    // up (and is then waited for), it is given up, and leaves the session
    // alone if it ever begins. Whether to wait for the worker.
    bool cancel(bool started) {
        exchange_->cancel();
        if (started || exchange_->taken_or_orphaned()) {
            return true;
        }
        rt::drop_handed_claim(self_.ptr());
        return false;
    }
    // The worker has ended, or never started: a part it did not take goes.
    void worker_over() {
        rt::drop_handed_claim(self_.ptr());
        forget(self_, exchange_);
    }

  private:
    // A part handed to a worker thread that never took it up (its target
    // was no `_getdata` of ours) and has ended: the session is free.
    bool stale_hand_over() {
        if (!rt::only_handed_claim(self_.ptr())) {
            return false;
        }
        py::object thread = attr_or_none(self_, "thread"_n);
        if (!thread.is_none() && rt::truthy(rt::call_method(thread, "is_alive"_n))) {
            return false;
        }
        if (!rt::only_handed_claim(self_.ptr())) {
            return false; // the GIL was given up meanwhile and the claim changed
        }
        // A thread whose wait was interrupted may call itself ended early:
        // should its worker begin yet, it leaves the session alone.
        rt::drop_handed_claim(self_.ptr());
        give_up_pending(self_);
        return rt::claim_routed(self_.ptr());
    }

    py::handle self_;
    std::shared_ptr<Exchange> exchange_;
};

py::object new_buffer(const rt::Frame& f, py::handle scans, py::handle width) {
    py::object np = f.global("np"_n);
    py::object zeros = rt::getattr(np, "zeros"_n);
    py::tuple shape = py::make_tuple(scans, width);
    py::object dtype = rt::getattr(np, "float32"_n);
    PyObject* args[] = {shape.ptr(), dtype.ptr()};
    auto names = py::make_tuple(py::handle("dtype"_n.str));
    return rt::owned(PyObject_Vectorcall(zeros.ptr(), args, 1, names.ptr()));
}

// Ends the worker on every way out of the exchange: the request queue goes
// (a polling worker sees that at its next poll, a waiting one at once), the
// stop request wakes a worker that serves the queues itself, and the call
// waits for it. A request queue that an interrupted put may have left
// locked gets no stop request: the worker does not need it.
void stop_worker(py::handle self, RunningCall& running, bool started, bool requests_intact) {
    const bool wait = running.cancel(started);
    rt::Kept<> requests = rt::getattr(self, "do"_n);
    set_attr(self, "do"_n, py::none());
    set_attr(self, "done"_n, py::none());
    if (!requests.is_none() && requests_intact) {
        running.exchange().wait_out_of_queues();
        rt::Kept<> stop = py::make_tuple(0, 0, py::none());
        rt::call_method(requests, "put"_n, stop);
    }
    if (wait) {
        rt::call_method(rt::getattr(self, "thread"_n), "join"_n);
    }
    running.worker_over();
    set_attr(self, "thread"_n, py::none());
}

// Whether the thread's target is this module's own `_getdata` of the
// session, which counts its replies in the exchange.
bool counts_replies(const rt::Frame& f, py::handle self, py::handle target) {
    return PyMethod_Check(target.ptr()) && PyMethod_GET_SELF(target.ptr()) == self.ptr() &&
           rt::is_own_function<zad::getdata>(f, PyMethod_GET_FUNCTION(target.ptr()));
}

} // namespace

constexpr int get_data_line = __LINE__ + 1;
py::object zad::get_data(const Call<"self", "scanCount", "more">& f) {
    py::handle self = f.arg<"self">();
    py::handle scan_count = f.arg<"scanCount">();
    py::handle more = f.arg<"more">();
    RunningCall running(self);
    if (!greater_than_zero(scan_count)) {
        refuse(f, "No scans were requested");
    }
    rt::call_method(self, "N_ch_calc"_n);
    if (!greater_than_zero(rt::getattr(self, "N_ch"_n))) {
        refuse(f, "No channels were configured");
    }
    // Held where the thread may be ended (see thread_exit.hpp).
    rt::Kept<> size =
        rt::owned(PyNumber_Multiply(scan_count.ptr(), rt::getattr(self, "N_ch"_n).ptr()));
    set_attr(self, "do"_n, rt::call(f.global("Queue"_n)));
    set_attr(self, "done"_n, rt::call(f.global("Queue"_n)));
    set_attr(self, "_acquisitionError"_n, py::none());
    bool replies_counted;
    {
        py::object target = rt::getattr(self, "_getdata"_n);
        replies_counted = counts_replies(f, self, target);
        PyObject* args[] = {target.ptr()};
        auto names = py::make_tuple(py::handle("target"_n.str));
        py::object thread_class = f.global("Thread"_n);
        set_attr(self, "thread"_n,
                 rt::owned(PyObject_Vectorcall(thread_class.ptr(), args, 0, names.ptr())));
    }
    running.hand_to_worker(rt::getattr(self, "thread"_n));

    rt::Kept<> s = py::none();
    rt::Kept<> first;
    bool started = false;
    bool requests_intact = true;
    try {
        rt::call_method(rt::getattr(self, "thread"_n), "start"_n);
        started = true;
        rt::Kept<py::list> buffers;
        buffers.append(new_buffer(f, scan_count, rt::getattr(self, "N_ch"_n)));
        if (rt::truthy(more)) {
            buffers.append(new_buffer(f, scan_count, rt::getattr(self, "N_ch"_n)));
        }
        Py_ssize_t turn = -1;
        while (true) {
            turn = (turn + 1) % 2;
            rt::Kept<> request = py::make_tuple(scan_count, size, item(buffers, turn));
            rt::Kept<> requests = rt::getattr(self, "do"_n);
            requests_intact = false;
            rt::call_method(requests, "put"_n, request);
            requests_intact = true;
            running.exchange().request_posted();
            if (!s.is_none() &&
                rt::truthy(rt::owned(PyObject_RichCompare(more.ptr(), Py_None, Py_NE)))) {
                if (!rt::truthy(rt::call(more, s))) {
                    break;
                }
            }
            // Taken only once it is there, so that the worker is never
            // inside the reply queue meanwhile.
            if (replies_counted) {
                running.exchange().wait_for_reply();
            }
            auto reply = rt::unpack(rt::call_method(rt::getattr(self, "done"_n), "get"_n), 3);
            s = reply[0];
            py::object error = rt::getattr(self, "_acquisitionError"_n);
            if (!error.is_none()) {
                rt::raise(error);
            }
            if (rt::truthy(reply[2])) {
                py::object text = rt::call_method(
                    py::str("Timeout occurred. No data after {0} s with {1} retries"), "format"_n,
                    f.global("AcquisitionTimeout"_n), reply[1]);
                rt::raise(py::handle(PyExc_RuntimeError), text);
            }
            if (rt::truthy(rt::owned(PyObject_RichCompare(more.ptr(), Py_None, Py_EQ)))) {
                break;
            }
        }
    } catch (...) {
        rt::rethrow_if_unwinding();
        first = current_exception();
    }
    if (first) {
        // The cleanup runs as in a `finally`: with the exception being
        // handled, so that one the cleanup raises itself replaces it and
        // carries it as its context. It runs outside the handler: see
        // rt::Handling.
        {
            rt::Handling handling(first);
            stop_worker(self, running, started, requests_intact);
        }
        reraise(first);
    }
    stop_worker(self, running, started, requests_intact);
    return s;
}

const Documentation get_data_doc = {
    "ZAD.GetData", get_data_line,
    R"(Acquires `scanCount` scans of every acquired channel of every device of
the session and returns them as a float32 array of `scanCount` rows (scans)
by `N_ch` columns (values per scan), in microvolts.

Without `more` it acquires one block and returns it. With `more`, a
callable taking one array, it acquires block after block into two buffers
that take turns: while a worker thread fills one, `more` receives the one
filled last; acquisition goes on while `more` returns a true value, and the
call returns the buffer that `more` refused. The buffer `more` receives is
filled again as soon as it has returned, so `more` copies what it keeps.

Call GetData once per acquisition session, above all when it runs long or
for an unknown time, with a `more` that returns true until acquisition is
to stop. Choose `scanCount` as the block to process at once, typically
about 30 ms of data at the configured sampling rate, and where regular
timing matters make it a whole multiple of the device's block size
`NumberOfScans`, since otherwise `more` is called at irregular intervals.

>>> d = ZAD("M")
>>> blocks = []
>>> def more(samples):
...     blocks.append(samples.copy())
...     return len(blocks) < 2
>>> last = d.GetData(64, more)
>>> len(blocks), last.shape == (64, d.N_ch), last.dtype == np.float32
(2, True, True)
>>> d.GetData(16).shape == (16, d.N_ch)
True
>>> d.Close()
)"};

} // namespace qz::session
