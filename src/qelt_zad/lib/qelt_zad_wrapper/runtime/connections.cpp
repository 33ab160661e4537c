/*
 * Keeps sessions in a circular, doubly linked chain anchored in the module state, and walks it to
 * tell whether one still holds a connection. start_watching makes the anchor point at itself,
 * which is the empty chain. A null next in the anchor means no chain exists, and in a session's
 * link that it is in none.
 */
#include "runtime/connections.hpp"
#include "runtime/lease.hpp"
#include "runtime/routed_class.hpp"

namespace qz::rt {

void start_watching(ModuleState& state) {
    state.watched_sessions.prev = state.watched_sessions.next = &state.watched_sessions;
}

void stop_watching(ModuleState& state) {
    WatchLink* anchor = &state.watched_sessions;
    if (!anchor->next) {
        return;
    }
    while (anchor->next != anchor) {
        unlink_watch(anchor->next);
    }
}

void unlink_watch(WatchLink* link) {
    if (!link->next) {
        return;
    }
    link->prev->next = link->next;
    link->next->prev = link->prev;
    // Null marks the link as free, so a second unlink does nothing and the session can be watched
    // again.
    link->prev = link->next = nullptr;
}

void watch_connection(ModuleState& state, py::handle session) {
    WatchLink* link = routed_watch_link(session.ptr());
    WatchLink* anchor = &state.watched_sessions;
    // A link already in the chain stays where it is; inserting it twice would break the ring.
    if (!link || link->next || !anchor->next) {
        return;
    }
    link->prev = anchor;
    link->next = anchor->next;
    anchor->next->prev = link;
    anchor->next = link;
}

bool connection_held(const ModuleState& state) {
    const WatchLink* anchor = &state.watched_sessions;
    if (!anchor->next) {
        return false;
    }
    for (WatchLink* link = anchor->next; link != anchor; link = link->next) {
        PyObject* session = routed_of_link(link);
        SessionHoldings* holdings = routed_holdings(session);
        // A session the collector already cleared has no lease, and its
        // connection went with the copy it cannot reach any more.
        PyObject* lease = routed_lease(session);
        if (holdings && lease && holdings->holds_connection() &&
            return_path(state, lease) == ReturnPath::bound) {
            return true;
        }
    }
    return false;
}

} // namespace qz::rt
