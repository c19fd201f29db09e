/*
 * Judges UTF-8 with a small state machine that survives from one feed to the next: a lead byte
 * sets how many continuation bytes must follow and which range the first of them may take, and
 * each continuation byte counts down. Runs of ASCII are skipped in blocks, but only between
 * characters. The whole-string check and the single-character decoder both use a fresh validator,
 * so the byte rules live in one place.
 */
#include "text/utf8.hpp"

#include <cstring>

namespace tarnwick {

namespace {

// Index of the first byte at or after `from` that is not ASCII.
std::size_t skipAscii(const unsigned char* bytes, std::size_t from, std::size_t size) {
    while (from + 32 <= size) {
        std::uint64_t words[4];
        std::memcpy(words, bytes + from, 32);
        // An ASCII byte has its top bit clear, so a set bit in the OR of the four words means a
        // non-ASCII byte somewhere in the 32; the narrower loops below find which one.
        if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL)
            break;
        from += 32;
    }
    while (from + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, bytes + from, 8);
        if (word & 0x8080808080808080ULL)
            break;
        from += 8;
    }
    while (from < size && bytes[from] < 0x80)
        ++from;
    return from;
}

} // namespace

bool Utf8Validator::feed(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        if (need_ == 0) {
            i = skipAscii(bytes, i, size);
            if (i == size)
                break;
            const unsigned char lead = bytes[i++];
            // Ranges from RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
            low_ = 0x80;
            high_ = 0xBF;
            if (lead >= 0xC2 && lead <= 0xDF) {
                need_ = 1;
            } else if (lead >= 0xE0 && lead <= 0xEF) {
                need_ = 2;
                if (lead == 0xE0)
                    low_ = 0xA0;
                if (lead == 0xED)
                    high_ = 0x9F;
            } else if (lead >= 0xF0 && lead <= 0xF4) {
                need_ = 3;
                if (lead == 0xF0)
                    low_ = 0x90;
                if (lead == 0xF4)
                    high_ = 0x8F;
            } else {
                return false;
            }
            have_ = 1;
            continue;
        }
        const unsigned char next = bytes[i++];
        if (next < low_ || next > high_)
            return false;
        // Only the first byte after the lead can have a narrowed range; later ones may be anything
        // from 80 to BF.
        low_ = 0x80;
        high_ = 0xBF;
        ++have_;
        if (--need_ == 0)
            have_ = 0;
    }
    return true;
}

bool isValidUtf8(std::string_view bytes) {
    Utf8Validator validator;
    return validator.feed(bytes) && validator.pendingBytes() == 0;
}

std::size_t decodeCharacter(std::string_view bytes, char32_t& code) {
    if (bytes.empty())
        return 0;
    const auto lead = static_cast<unsigned char>(bytes[0]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The validator judges the bytes, so both agree on what valid UTF-8 is.
    if (length > bytes.size() || !isValidUtf8(bytes.substr(0, length)))
        return 0;
    // The mask strips the length bits from the lead: E2 82 AC has length 3, so 0F leaves 2, and
    // the two rounds give 0x82 and then 0x20AC.
    code = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i)
        code = (code << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3Fu);
    return length;
}

} // namespace tarnwick
