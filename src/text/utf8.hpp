#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick {

// Checks UTF-8 fed in pieces of any size, so a character may straddle two pieces.
class Utf8Validator {
  public:
    // False at the first byte that can never be part of valid UTF-8; the validator is then spent.
    bool feed(std::string_view bytes);
    // Bytes of a character begun but not yet finished at the end of what was fed.
    std::size_t pendingBytes() const { return have_; }

  private:
    std::uint8_t need_ = 0;   // continuation bytes still expected
    std::uint8_t have_ = 0;   // bytes of the current character seen so far
    std::uint8_t low_ = 0x80; // range of the next continuation byte
    std::uint8_t high_ = 0xBF;
};

bool isValidUtf8(std::string_view bytes);
// The valid UTF-8 character at the start of `bytes`: its length, with its code point in `code`;
// 0 when `bytes` does not start with one (or is empty).
std::size_t decodeCharacter(std::string_view bytes, char32_t& code);

} // namespace tarnwick
