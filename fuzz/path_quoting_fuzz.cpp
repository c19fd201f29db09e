// quotePath: the result is one double-quoted, valid UTF-8 string free of control characters,
// and un-escaping it gives back the path byte for byte.

#include "reference_utf8.hpp"
#include "text/escape.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, std::string_view path, const std::string& quoted) {
    // Only the path's size is printed, as its bytes may be anything.
    std::fprintf(stderr, "quotePath: %s\npath (%zu bytes), quoted: %s\n", what, path.size(),
                 quoted.c_str());
    std::abort();
}

// The code point of the valid UTF-8 character at `at`, and its length.
char32_t decode(std::string_view text, std::size_t at, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    length = tarnwick::fuzz::leadRule(lead).length;
    // The mask strips the length marker from the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. So C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9. Nothing here checks bounds or
    // continuation bytes, so the text must already have passed readUtf8.
    char32_t code = length == 1 ? lead : lead & (0xFFu >> (length + 1));
    for (std::size_t k = 1; k < length; ++k)
        code = (code << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    return code;
}

// The inverse of decode: 0xE9 becomes C3 A9. Surrogates and codes above 0x10FFFF are not checked
// here; unquote turns them away first.
void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::optional<std::uint32_t> hexValue(std::string_view digits) {
    // Eight hex digits fill 32 bits exactly, so a longer run is refused rather than allowed to
    // wrap.
    if (digits.empty() || digits.size() > 8)
        return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
        // Upper-case hex digits are refused, which holds quotePath to lower case.
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

// The bytes a quoted path stands for; nothing when it is not a well-formed quoted string.
std::optional<std::string> unquote(std::string_view quoted) {
    // The size test keeps a single quote character from counting as both the opening and the
    // closing one.
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
        return std::nullopt;
    quoted = quoted.substr(1, quoted.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < quoted.size();) {
        const char c = quoted[i];
        if (c == '"')
            return std::nullopt;
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        // A backslash in last place would have escaped the closing quote, so the string never
        // really ended.
        if (i + 1 == quoted.size())
            return std::nullopt;
        const char kind = quoted[i + 1];
        i += 2;
        switch (kind) {
        case '"':
        case '\\':
            out += kind;
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'x': {
            const auto value = hexValue(quoted.substr(i, 2));
            // substr cuts short at the end of the text, so a lone last digit would still parse;
            // the length test refuses it. Values below 0x80 are refused because \x may stand only
            // for non-ASCII bytes.
            if (i + 2 > quoted.size() || !value || *value < 0x80)
                return std::nullopt;
            out += static_cast<char>(*value);
            i += 2;
            break;
        }
        case 'u': {
            const std::size_t close = quoted.find('}', i);
            if (i >= quoted.size() || quoted[i] != '{' || close == std::string_view::npos)
                return std::nullopt;
            const auto value = hexValue(quoted.substr(i + 1, close - i - 1));
            if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF))
                return std::nullopt;
            appendUtf8(out, *value);
            i = close + 1;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return out;
}

bool isControl(char32_t code) {
    // Besides the ASCII controls this takes in DEL and the C1 range, 0x80 to 0x9F, which are
    // two-byte characters in UTF-8; hence the test on code points rather than bytes.
    return code < 0x20 || (code >= 0x7F && code < 0xA0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    const std::string quoted = tarnwick::quotePath(path);
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
        fail("not enclosed in double quotes", path, quoted);
    // This has to come before the loop below, since decode relies on complete, valid characters.
    const auto reading = tarnwick::fuzz::readUtf8(quoted);
    if (reading.invalid || reading.pending != 0)
        fail("not valid UTF-8", path, quoted);
    // decode sets length on each pass, and the loop then steps by it to the next character.
    for (std::size_t i = 0, length = 0; i < quoted.size(); i += length)
        if (isControl(decode(quoted, i, length)))
            fail("holds a control character", path, quoted);
    const auto unquoted = unquote(quoted);
    if (!unquoted)
        fail("is not a well-formed quoted string", path, quoted);
    if (*unquoted != path)
        fail("does not give back the path", path, quoted);
    return 0;
}
