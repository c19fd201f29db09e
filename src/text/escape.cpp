/*
 * Turns arbitrary bytes into printable text by replacing what could break or disguise a line with
 * escapes. quotePath works character by character, printableArgument byte by byte, and both write
 * their hexadecimal through hexEscape.
 */
#include "text/escape.hpp"

#include "text/utf8.hpp"

#include <cstdio>

namespace tarnwick {

namespace {

bool isPrintable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0))
        return false;
    // Invisible formatting characters that would hide what a path really holds.
    return c != 0xAD && !(c >= 0x200B && c <= 0x200F) && !(c >= 0x2028 && c <= 0x202E) &&
           !(c >= 0x2060 && c <= 0x2064) && c != 0xFEFF;
}

// `prefix` and the value in lower-case hexadecimal, at least `width` digits.
std::string hexEscape(std::string_view prefix, std::uint32_t value, int width) {
    char digits[16];
    // A width of 0 adds no padding, so U+200B gives "200b"; 32 bits need at most eight digits.
    const int length = std::snprintf(digits, sizeof digits, "%0*x", width, value);
    return std::string(prefix) + std::string(digits, static_cast<std::size_t>(length));
}

} // namespace

std::string quotePath(std::string_view path) {
    std::string quoted = "\"";
    while (!path.empty()) {
        char32_t code = 0;
        const std::size_t length = decodeCharacter(path, code);
        // Only the one undecodable byte is consumed, so decoding resumes at the next byte and
        // valid text after it stays readable.
        if (length == 0) {
            quoted += hexEscape("\\x", static_cast<unsigned char>(path[0]), 2);
            path.remove_prefix(1);
            continue;
        }
        // Doubling the backslash keeps a name that contains a backslash and an n distinct from one
        // that contains a newline.
        if (code == '"' || code == '\\')
            quoted += {'\\', static_cast<char>(code)};
        else if (code == '\n')
            quoted += "\\n";
        else if (code == '\r')
            quoted += "\\r";
        else if (code == '\t')
            quoted += "\\t";
        else if (!isPrintable(code))
            quoted += hexEscape("\\u{", code, 0) + "}";
        else
            quoted += path.substr(0, length);
        path.remove_prefix(length);
    }
    return quoted + "\"";
}

std::string printableArgument(std::string_view text) {
    std::string shown;
    // Validity is judged for the whole text: one stray 0xff also turns a valid two-byte character
    // beside it into two \x escapes.
    const bool utf8 = isValidUtf8(text);
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8))
            shown += hexEscape("\\x", c, 2);
        else
            shown += byte;
    }
    return shown;
}

} // namespace tarnwick
