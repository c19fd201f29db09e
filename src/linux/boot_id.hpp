#pragma once

// Which boot of the machine this is. Monotonic clock readings are comparable between processes
// only within one boot; a reading recorded in another boot means nothing now.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick {

using BootId = std::array<std::uint8_t, 16>;

// The 36 characters of /proc/sys/kernel/random/boot_id ("8-4-4-4-12" hex digits), with or
// without a trailing line feed; nothing when the text is not one.
[[nodiscard]] std::optional<BootId> parseBootId(std::string_view text);

// This boot's id; nothing when the kernel does not say (no /proc): readings are then recorded
// as from no known boot and never reused.
[[nodiscard]] std::optional<BootId> currentBootId();

} // namespace tarnwick
