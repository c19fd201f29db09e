/*
 * Reads the kernel's boot id and turns its text into 16 bytes. currentBootId fetches the text and
 * parseBootId checks its shape; a failure in either gives an empty result.
 */
#include "linux/boot_id.hpp"

#include "linux/system_calls.hpp"

#include <array>
#include <fcntl.h>
#include <unistd.h>

namespace tarnwick {

std::optional<BootId> parseBootId(std::string_view text) {
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    constexpr std::size_t UuidLength = 36;
    if (text.size() != UuidLength)
        return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    BootId id{};
    std::size_t nibble = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
        // Refuses both a missing dash at these four places and a dash anywhere else.
        if (dash != (text[at] == '-'))
            return std::nullopt;
        if (dash)
            continue;
        const int value = digit(text[at]);
        if (value < 0)
            return std::nullopt;
        // Two digits fill one byte, high half first: for "a7", nibble 0 stores 0xa0 and nibble 1
        // makes it 0xa7.
        id[nibble / 2] =
            static_cast<std::uint8_t>(id[nibble / 2] | (value << (nibble % 2 ? 0 : 4)));
        ++nibble;
    }
    return id;
}

std::optional<BootId> currentBootId() {
    const UniqueFd file(retryOnInterrupt(
        [] { return ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC); }));
    if (!file)
        return std::nullopt;
    // Larger than the 37 bytes expected, so longer content is seen and fails the length check.
    std::array<std::byte, 64> bytes{};
    const auto got = readAt(file.get(), bytes, 0);
    if (!got)
        return std::nullopt;
    return parseBootId({reinterpret_cast<const char*>(bytes.data()), *got});
}

} // namespace tarnwick
