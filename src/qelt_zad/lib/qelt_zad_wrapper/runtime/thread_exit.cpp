#include "runtime/thread_exit.hpp"

#include <chrono>
#include <thread>

namespace qz::rt {

void park_thread() {
    while (true) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

} // namespace qz::rt
