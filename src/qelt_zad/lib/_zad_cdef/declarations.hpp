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

struct Platform {
    const char* system;
    const char* cdef;
    size_t cdef_length;
    const Macro* macros;
    size_t macro_count;
    const char* const* enums;
    size_t enum_count;
};

extern const Fingerprint source_headers[];
extern const size_t source_header_count;
extern const Platform platforms[];
extern const size_t platform_count;

} // namespace qz::zad_cdef
