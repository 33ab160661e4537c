#include "runtime/thread_exit.hpp"

#include <chrono>
#include <thread>

namespace qz::rt {

void park_thread() {
    while (true) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

void park_if_finalizing() {
    if (interpreter_finalizing()) {
        park_thread();
    }
}

void restore_thread(PyThreadState* saved) {
    park_if_finalizing();
    PyEval_RestoreThread(saved);
}

} // namespace qz::rt
