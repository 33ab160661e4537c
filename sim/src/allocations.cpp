/*
 * Records each list handed out by its address, with its kind, element count and owned memory, so
 * that a free can be checked before anything is released. allocate enters the list in live_;
 * release erases the entry, and destroying its Memory returns the heap block or locks the pages.
 * retire_all moves the live entries to retired_, where they stay readable but no longer count as
 * live.
 */
#include "allocations.hpp"

#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace zadsim {

Allocations::Memory::Memory(std::size_t bytes, bool guarded) : pointer_(nullptr), mapped_(0) {
    if (!guarded) {
        const std::size_t units = (bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
        // Never zero units, so even an empty list has its own address.
        pointer_ = new std::max_align_t[units ? units : 1]();
        return;
    }
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages, at least one: with 4096-byte pages, 4097 bytes take 8192.
    mapped_ = ((bytes ? bytes : 1) + page - 1) / page * page;
    pointer_ = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pointer_ == MAP_FAILED) {
        throw std::bad_alloc();
    }
}

Allocations::Memory::Memory(Memory&& other) noexcept
    : pointer_(other.pointer_), mapped_(other.mapped_) {
    // The null pointer alone tells the destructor that the moved-from object owns nothing.
    other.pointer_ = nullptr;
}

Allocations::Memory::~Memory() {
    if (!pointer_) {
        return;
    }
    if (mapped_) {
        // Kept mapped, so the addresses are never reused.
        mprotect(pointer_, mapped_, PROT_NONE);
    } else {
        delete[] static_cast<std::max_align_t*>(pointer_);
    }
}

void* Allocations::allocate(ListKind kind, std::size_t count, std::size_t bytes) {
    Memory memory(bytes, guarded_);
    void* pointer = memory.get();
    live_.emplace(pointer, Block{kind, count, std::move(memory)});
    return pointer;
}

Allocations::Release Allocations::release(ListKind kind, const void* pointer, std::size_t count) {
    if (pointer == nullptr) {
        return Release::Null;
    }
    // A retired list is matched by address alone; erasing it makes a second free Unknown.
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
