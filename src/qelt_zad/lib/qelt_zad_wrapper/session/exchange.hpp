// The hand-over between a GetData call and its worker thread.
//
// The two talk through Python queues, and a queue operation runs Python
// code: an interrupt on the caller's thread can land inside one, even right
// after the queue's lock was taken, which then stays held for ever. So
// neither side starts an operation on a queue while the other may be inside
// one: each counts here what it has posted, and waits here, without the
// GIL, until the other's item is there. The call cancels here too, so its
// worker learns of the stop without any Python code running on the
// caller's side, and stops by itself whatever then interrupts the call.
#pragma once

#include "runtime/python.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qz::session {

class Exchange {
  public:
    // The caller's side.

    // A request has been put on the request queue.
    void request_posted();
    // Waits until a reply or wake-up that the worker posted is there (true:
    // the reply queue holds it) or the worker has ended without one
    // (false). Checks for signals every few milliseconds, so an interrupt's
    // exception comes out of here.
    bool wait_for_reply();
    // From now on the worker starts no queue operation and leaves its
    // request loop at its next look.
    void cancel();
    // Waits (checking for signals) until the worker is inside no queue
    // operation.
    void wait_out_of_queues();
    // For a call whose thread may or may not run: whether its worker has
    // taken the exchange up; if not, it never will act on it.
    bool taken_or_orphaned();
    bool orphaned();

    // The worker's side.

    // False when the call gave the worker up before it began.
    bool take_up();
    // Waits without the GIL for the next request (true, and the worker is
    // then inside a queue operation) or the cancellation (false).
    bool wait_for_request();
    // Enters a queue operation, unless cancelled (false).
    bool enter_queue();
    // Leaves it; `posted` when it put a reply or a wake-up that the caller
    // may take.
    void leave_queue(bool posted);
    void worker_ended();

  private:
    enum class Worker { pending, running, ended, orphaned };

    // Waits, the GIL released, until `ready` holds; the caller's waits look
    // at the signals between rounds.
    template <typename Ready> void wait_checking_signals(Ready ready);

    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t requests_posted_ = 0, requests_taken_ = 0;
    uint64_t replies_posted_ = 0, replies_taken_ = 0;
    bool cancelled_ = false;
    bool in_queue_ = false;
    Worker worker_ = Worker::pending;
};

// Registers `exchange` on the session as handed to the thread object
// `thread`, which the call is about to start.
void hand_over(py::handle self, py::handle thread, const std::shared_ptr<Exchange>& exchange);
// The exchange handed to the thread running this, taken off the session's
// list (null when none was); an orphaned one included, which its worker
// then leaves alone.
std::shared_ptr<Exchange> take_over(py::handle self);
// Takes a call's exchange off the session's list, unless it was given up,
// when its worker may still take it up.
void forget(py::handle self, const std::shared_ptr<Exchange>& exchange);
// Gives up every exchange on the session's list that no worker took up.
void give_up_pending(py::handle self);

// The worker's part of the session's one-call claim, held until `_getdata`
// returns, and the exchange its call handed it. Without one (`_getdata`
// run other than as a call's worker) the queues are served as they come.
class WorkerClaim {
  public:
    explicit WorkerClaim(py::handle self);
    ~WorkerClaim();
    WorkerClaim(const WorkerClaim&) = delete;
    WorkerClaim& operator=(const WorkerClaim&) = delete;

    // The call gave this worker up before it began: the session may be
    // another call's by now.
    bool given_up() const { return given_up_; }
    // Waits for the call's next request; false once the call is cancelled.
    // When true, a queue operation follows (see QueueTurn).
    bool next_request() { return !exchange_ || exchange_->wait_for_request(); }
    // Whether a queue operation may start: not once the call is cancelled.
    bool enter_queue() { return !exchange_ || exchange_->enter_queue(); }
    void leave_queue(bool posted) {
        if (exchange_) {
            exchange_->leave_queue(posted);
        }
    }

  private:
    py::handle self_;
    std::shared_ptr<Exchange> exchange_;
    bool taken_ = false;
    bool given_up_ = false;
};

// One queue operation of the worker, entered through its claim: left on
// every way out, counted for the caller when it posted an item.
class QueueTurn {
  public:
    explicit QueueTurn(WorkerClaim& claim) : claim_(claim) {}
    ~QueueTurn() { claim_.leave_queue(posted_); }
    QueueTurn(const QueueTurn&) = delete;
    QueueTurn& operator=(const QueueTurn&) = delete;
    void posted() { posted_ = true; }

  private:
    WorkerClaim& claim_;
    bool posted_ = false;
};

} // namespace qz::session
