// Bounded reads of the API's fixed-width texts and building error messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace zadsim {

// A fixed-width field's text: up to the first NUL, or all of it.
inline std::string bounded(const char* field, std::size_t width) {
    return std::string(field, ::strnlen(field, width));
}

// Writes text into a fixed-width field, zero-filled; a text of exactly the
// width keeps no NUL.
inline void store_text(char* field, std::size_t width, std::string_view text) {
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

// Bytes shown in a message: valid UTF-8 passes, anything else becomes '?',
// so every message stays valid UTF-8 whatever a caller's name held.
std::string printable(std::string_view bytes);

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

inline std::string to_text(std::string_view s) {
    return std::string(s);
}
inline std::string to_text(const std::string& s) {
    return s;
}
inline std::string to_text(const char* s) {
    return s;
}
template <class T>
requires std::is_arithmetic_v<T> std::string to_text(T value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
        std::string s = std::to_string(value);
        while (s.size() > 1 && s.back() == '0') {
            s.pop_back();
        }
        if (!s.empty() && s.back() == '.') {
            s.pop_back();
        }
        return s;
    } else {
        return std::to_string(value);
    }
}

template <class... Pieces> std::string cat(const Pieces&... pieces) {
    std::string out;
    (out += ... += to_text(pieces));
    return out;
}

} // namespace zadsim
