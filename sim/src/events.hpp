// Running the callbacks that connections registered, after the lock is released.
#pragma once

#include "call.hpp"

namespace zadsim {

// Queues the `event` callback of every connection of `session` except `except`.
void notify(Call& call, const Session* session, Event event, ZAD_HANDLE except = 0);

} // namespace zadsim
