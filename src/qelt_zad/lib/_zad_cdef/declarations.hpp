// Stored declarations of the client API, one record per host system.
#pragma once

#include <cstddef>

namespace qz::zad_cdef {

struct Fingerprint {
    const char* header;
    const char* sha256;
};

// A macro value: decimal digits of an int, or a text.
struct Macro {
    const char* name;
    const char* value;
    bool is_int;
};

// Every declaration text is head + the platform's own middle + tail.
struct Text {
    const char* head;
    size_t head_length;
    const char* tail;
    size_t tail_length;
};

struct Platform {
    const char* system;
    const char* cdef_middle;
    size_t cdef_middle_length;
    const Macro* macros;
    size_t macro_count;
    const char* const* enums;
    size_t enum_count;
};

extern const Fingerprint source_headers[];
extern const size_t source_header_count;
extern const Text text_parts;
extern const Platform platforms[];
extern const size_t platform_count;

} // namespace qz::zad_cdef
