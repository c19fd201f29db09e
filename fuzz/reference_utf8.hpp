#pragma once

// A plain reading of the well-formed UTF-8 byte sequences (RFC 3629), written apart from the
// tool's own validator so the fuzz targets can judge it.

#include <cstddef>
#include <string_view>

namespace tarnwick::fuzz {

struct Utf8Reading {
    bool invalid = false;
    std::size_t invalidAt = 0; // where the character that can never be valid begins
    std::size_t pending = 0;   // bytes of a character cut short at the end
};

// The byte range allowed after `lead` at position 1 of its character, and its full length.
struct LeadRule {
    std::size_t length; // 0: never a lead byte
    unsigned char low;
    unsigned char high;
};

inline LeadRule leadRule(unsigned char lead) {
    if (lead < 0x80)
        return {1, 0, 0};
    if (lead >= 0xC2 && lead <= 0xDF)
        return {2, 0x80, 0xBF};
    if (lead == 0xE0)
        return {3, 0xA0, 0xBF};
    if (lead == 0xED)
        return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF)
        return {3, 0x80, 0xBF};
    if (lead == 0xF0)
        return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3)
        return {4, 0x80, 0xBF};
    if (lead == 0xF4)
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

inline Utf8Reading readUtf8(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    while (i < text.size()) {
        const LeadRule rule = leadRule(byte(i));
        if (rule.length == 0)
            return {true, i, 0};
        for (std::size_t k = 1; k < rule.length; ++k) {
            if (i + k == text.size())
                return {false, 0, k};
            const unsigned char low = k == 1 ? rule.low : 0x80;
            const unsigned char high = k == 1 ? rule.high : 0xBF;
            if (byte(i + k) < low || byte(i + k) > high)
                return {true, i, 0};
        }
        i += rule.length;
    }
    return {};
}

} // namespace tarnwick::fuzz
