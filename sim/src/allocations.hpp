// Lists the library hands out and takes back through its free functions.
#pragma once

#include <cstddef>
#include <map>
#include <memory>

namespace zadsim {

enum class ListKind { ConnectedDevices, Configurations };

class Allocations {
  public:
    // Zero-filled, aligned for any record.
    void* allocate(ListKind kind, std::size_t count, std::size_t bytes);

    enum class Release { Freed, Null, Unknown, WrongKind, WrongCount };
    Release release(ListKind kind, const void* pointer, std::size_t count);

    std::size_t live() const { return live_.size(); }

    // Forgets the live lists without invalidating them: a caller may still
    // read them and free each once.
    void retire_all();

  private:
    struct Block {
        ListKind kind;
        std::size_t count;
        std::unique_ptr<std::max_align_t[]> memory;
    };
    std::map<const void*, Block> live_;
    std::map<const void*, Block> retired_;
};

} // namespace zadsim
