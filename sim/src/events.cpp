/*
 * Selects a session's connections that registered a callback for an event and queues those
 * callbacks on the current call.
 */
#include "events.hpp"

namespace zadsim {

void notify(Call& call, const Session* session, Event event, ZAD_HANDLE except) {
    for (const auto& [handle, connection] : call.lib.connections) {
        if (connection.session != session || handle == except) {
            continue;
        }
        const Callback& cb = connection.callbacks[static_cast<std::size_t>(event)];
        if (!cb.function) {
            continue;
        }
        auto* function = reinterpret_cast<ZAD_Callback>(cb.function);
        void* user_data = cb.user_data;
        // Captures copies, not cb, because the connection may change or disappear before the
        // queued call runs.
        call.defer([function, handle, user_data] { function(handle, user_data); });
    }
}

} // namespace zadsim
