#pragma once
// Reading a fuzz input as a small program: choices, lengths and byte strings, in order. Past
// the end every read gives zero or an empty string, so any input is a complete program.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace certnook::fuzz {

class Input {
  public:
    Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

    bool empty() const { return rest_.empty(); }
    std::string_view rest() const { return rest_; }

    uint8_t byte() {
        if (rest_.empty()) return 0;
        uint8_t b = static_cast<uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }

    // A string of up to 255 bytes, its length taken from the input.
    std::string text() {
        size_t n = byte();
        if (n > rest_.size()) n = rest_.size();
        std::string out(rest_.substr(0, n));
        rest_.remove_prefix(n);
        return out;
    }

    // Everything left.
    std::string take_rest() {
        std::string out(rest_);
        rest_ = {};
        return out;
    }

  private:
    std::string_view rest_;
};

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace certnook::fuzz
