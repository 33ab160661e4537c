#include "allocations.hpp"

namespace zadsim {

void* Allocations::allocate(ListKind kind, std::size_t count, std::size_t bytes) {
    const std::size_t units = (bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    // Never zero units, so even an empty list has its own address.
    std::unique_ptr<std::max_align_t[]> memory(new std::max_align_t[units ? units : 1]());
    void* pointer = memory.get();
    live_.emplace(pointer, Block{kind, count, std::move(memory)});
    return pointer;
}

Allocations::Release Allocations::release(ListKind kind, const void* pointer, std::size_t count) {
    if (pointer == nullptr) {
        return Release::Null;
    }
    if (auto found = retired_.find(pointer); found != retired_.end()) {
        retired_.erase(found);
        return Release::Freed;
    }
    auto found = live_.find(pointer);
    if (found == live_.end()) {
        return Release::Unknown;
    }
    if (found->second.kind != kind) {
        return Release::WrongKind;
    }
    if (found->second.count != count) {
        return Release::WrongCount;
    }
    live_.erase(found);
    return Release::Freed;
}

void Allocations::retire_all() {
    retired_.merge(live_);
    live_.clear();
}

} // namespace zadsim
