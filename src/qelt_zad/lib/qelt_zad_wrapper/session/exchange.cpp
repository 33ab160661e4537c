#include "session/exchange.hpp"
#include "runtime/routed_class.hpp"

#include <chrono>
#include <vector>

namespace qz::session {

// How often a caller waiting here looks at the signals: what an interrupt
// may be late.
constexpr auto signal_check_period = std::chrono::milliseconds(20);

template <typename Ready> void Exchange::wait_checking_signals(Ready ready) {
    while (true) {
        bool done;
        {
            // Given back by an explicit call, not by a guard's destructor:
            // at exit the re-take may end the thread by unwinding it.
            PyThreadState* saved = PyEval_SaveThread();
            {
                std::unique_lock<std::mutex> lock(mutex_);
                done = changed_.wait_for(lock, signal_check_period, ready);
            }
            PyEval_RestoreThread(saved);
        }
        if (done) {
            return;
        }
        if (PyErr_CheckSignals() < 0) {
            throw py::error_already_set();
        }
    }
}

void Exchange::request_posted() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++requests_posted_;
    }
    changed_.notify_all();
}

bool Exchange::wait_for_reply() {
    auto ready = [this] { return replies_posted_ > replies_taken_ || worker_ == Worker::ended; };
    bool there;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        there = ready();
    }
    if (!there) {
        wait_checking_signals(ready);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (replies_posted_ > replies_taken_) {
        ++replies_taken_;
        return true;
    }
    return false;
}

void Exchange::cancel() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
    }
    changed_.notify_all();
}

void Exchange::wait_out_of_queues() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!in_queue_) {
            return;
        }
    }
    wait_checking_signals([this] { return !in_queue_; });
}

bool Exchange::taken_or_orphaned() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (worker_ == Worker::pending) {
        worker_ = Worker::orphaned;
        return false;
    }
    return worker_ != Worker::orphaned;
}

bool Exchange::orphaned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return worker_ == Worker::orphaned;
}

bool Exchange::take_up() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (worker_ != Worker::pending) {
        return false;
    }
    worker_ = Worker::running;
    return true;
}

bool Exchange::wait_for_request() {
    auto ready = [this] { return cancelled_ || requests_posted_ > requests_taken_; };
    PyThreadState* saved = PyEval_SaveThread();
    bool taken = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, ready);
        if (!cancelled_) {
            ++requests_taken_;
            in_queue_ = true;
            taken = true;
        }
    }
    PyEval_RestoreThread(saved);
    return taken;
}

bool Exchange::enter_queue() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) {
        return false;
    }
    in_queue_ = true;
    return true;
}

void Exchange::leave_queue(bool posted) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        in_queue_ = false;
        if (posted) {
            ++replies_posted_;
        }
    }
    changed_.notify_all();
}

void Exchange::worker_ended() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        worker_ = Worker::ended;
        in_queue_ = false;
    }
    changed_.notify_all();
}

namespace {

// One exchange handed to a thread that has not taken it up: the thread
// object held weakly where it allows that, so that the list keeps no thread
// (and through its target no session) alive.
struct Handed {
    rt::Kept<> thread;
    bool weak = false;
    std::shared_ptr<Exchange> exchange;
};
using HandedList = std::vector<Handed>;

constexpr const char* list_name = "qelt_zad_wrapper.handed";

void free_list(PyObject* capsule) {
    delete static_cast<HandedList*>(PyCapsule_GetPointer(capsule, list_name));
}

// The session's list, kept out of Python's sight; null when it has none.
HandedList* list_of(py::handle self, bool create) {
    PyObject* hidden = rt::routed_hidden(self.ptr());
    if (hidden && PyCapsule_IsValid(hidden, list_name)) {
        return static_cast<HandedList*>(PyCapsule_GetPointer(hidden, list_name));
    }
    if (!create) {
        return nullptr;
    }
    auto* list = new HandedList();
    PyObject* capsule = PyCapsule_New(list, list_name, free_list);
    if (!capsule) {
        delete list;
        throw py::error_already_set();
    }
    rt::set_routed_hidden(self.ptr(), capsule);
    Py_DECREF(capsule);
    return list_of(self, false);
}

// The thread object, or None once it is gone.
py::object thread_of(const Handed& handed) {
    return handed.weak ? rt::call(handed.thread) : py::object(handed.thread);
}

// `thread.ident`, or a null object when it has no such attribute.
py::object ident_of(py::handle thread) {
    PyObject* value;
    try {
        value = PyObject_GetAttr(thread.ptr(), "ident"_n.str);
    } catch (...) {
        if (rt::handling_forced_unwind()) {
            rt::park_if_finalizing();
        }
        throw;
    }
    return rt::owned_or_missing(value);
}

} // namespace

void hand_over(py::handle self, py::handle thread, const std::shared_ptr<Exchange>& exchange) {
    Handed handed;
    handed.exchange = exchange;
    if (PyObject* ref = PyWeakref_NewRef(thread.ptr(), nullptr)) {
        handed.thread = py::reinterpret_steal<py::object>(ref);
        handed.weak = true;
    } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        handed.thread = py::reinterpret_borrow<py::object>(thread);
    } else {
        throw py::error_already_set();
    }
    HandedList* list = list_of(self, true);
    if (!list) {
        return;
    }
    // A thread object that is gone never takes its exchange up.
    std::erase_if(*list, [](const Handed& h) { return thread_of(h).is_none(); });
    list->push_back(std::move(handed));
}

std::shared_ptr<Exchange> take_over(py::handle self) {
    HandedList* list = list_of(self, false);
    if (!list || list->empty()) {
        return nullptr;
    }
    // The lookups below run Python code, which may change the list: they
    // work on a copy.
    const HandedList entries = *list;
    const unsigned long mine = PyThread_get_thread_ident();
    std::shared_ptr<Exchange> found, untold;
    for (const Handed& entry : entries) {
        py::object thread = thread_of(entry);
        if (thread.is_none()) {
            continue;
        }
        py::object ident;
        try {
            ident = ident_of(thread);
        } catch (py::error_already_set&) {
            continue; // a thread that fails to tell is none of ours
        }
        if (!ident) {
            // A thread that cannot tell which it is: the current call's.
            if (!entry.exchange->orphaned()) {
                untold = entry.exchange;
            }
            continue;
        }
        if (!PyLong_Check(ident.ptr())) {
            continue;
        }
        unsigned long value = PyLong_AsUnsignedLong(ident.ptr());
        if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            continue;
        }
        // A thread ident comes back once its thread has ended: an orphan
        // whose thread never took it up yields to the current call.
        if (value == mine && (!found || found->orphaned())) {
            found = entry.exchange;
        }
    }
    if (!found) {
        found = untold;
    }
    if (found) {
        if (HandedList* now = list_of(self, false)) {
            std::erase_if(*now, [&](const Handed& h) { return h.exchange == found; });
        }
    }
    return found;
}

void forget(py::handle self, const std::shared_ptr<Exchange>& exchange) {
    if (HandedList* list = list_of(self, false)) {
        std::erase_if(*list, [&](const Handed& h) {
            return h.exchange == exchange && !h.exchange->orphaned();
        });
    }
}

void give_up_pending(py::handle self) {
    if (HandedList* list = list_of(self, false)) {
        for (const Handed& handed : *list) {
            handed.exchange->taken_or_orphaned();
        }
    }
}

WorkerClaim::WorkerClaim(py::handle self) : self_(self), exchange_(take_over(self)) {
    if (!exchange_) {
        return;
    }
    if (exchange_->take_up()) {
        taken_ = rt::take_handed_claim(self.ptr());
    } else {
        given_up_ = true;
    }
}

WorkerClaim::~WorkerClaim() {
    if (taken_) {
        rt::release_worker_claim(self_.ptr());
    }
    if (exchange_ && !given_up_) {
        exchange_->worker_ended();
    }
}

} // namespace qz::session
