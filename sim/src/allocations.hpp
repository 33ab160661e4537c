// Lists the library hands out and takes back through its free functions.
#pragma once

#include <cstddef>
#include <map>
#include <memory>

namespace zadsim {

enum class ListKind { ConnectedDevices, Configurations };

class Allocations {
  public:
    // Guarded lists lie on pages of their own, which their free makes
    // inaccessible and never hands out again: any later read or write of a
    // freed list faults at once, also from code no sanitizer instruments.
    void set_guarded(bool guarded) { guarded_ = guarded; }

    // Zero-filled, aligned for any record.
    void* allocate(ListKind kind, std::size_t count, std::size_t bytes);

    enum class Release { Freed, Null, Unknown, WrongKind, WrongCount };
    Release release(ListKind kind, const void* pointer, std::size_t count);

    std::size_t live() const { return live_.size(); }

    // Forgets the live lists without invalidating them: a caller may still
    // read them and free each once.
    void retire_all();

  private:
    // Heap memory, or guarded pages.
    class Memory {
      public:
        Memory(std::size_t bytes, bool guarded);
        Memory(Memory&& other) noexcept;
        Memory& operator=(Memory&&) = delete;
        ~Memory();
        void* get() const { return pointer_; }

      private:
        void* pointer_;
        std::size_t mapped_;
    };
    struct Block {
        ListKind kind;
        std::size_t count;
        Memory memory;
    };
    bool guarded_ = false;
    std::map<const void*, Block> live_;
    std::map<const void*, Block> retired_;
};

} // namespace zadsim
