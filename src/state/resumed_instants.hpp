#pragma once

// The read instants a restart gives back: lines read again after a restart in the same boot are
// due when they were due before it, not `delay` after they are read again. Readings of another
// boot (or of no known one) are not used, and a file whose bytes are not the recorded ones gets
// none: its lines are due `delay` after they are read, as at a first start.

#include "linux/boot_id.hpp"
#include "linux/relay_error.hpp"
#include "queue/read_instants.hpp"
#include "state/resume_plan.hpp"
#include "state/state_file.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnwick {

// Of a file's recorded ranges, those of the bytes from `start` to `size` (a file may be shorter
// now than what had been read of it): ranges wholly before `start` go, ends beyond `size` are
// cut to it, and ranges cut to the same end become one at the later reading.
[[nodiscard]] std::vector<ReadRange> rangesBeyond(std::span<const ReadRange> recorded,
                                                  std::uint64_t start, std::uint64_t size);

// Whether readings recorded in `recorded` may be used in boot `now`.
[[nodiscard]] bool sameBoot(const std::optional<BootId>& recorded,
                            const std::optional<BootId>& now);

// Gives each planned source that is a recorded file, resumed at or after its recorded offset,
// the recorded ranges of its bytes from there on (in `identity.read`); the others get none. A
// planned file is the recorded one when its device, inode and first bytes agree.
[[nodiscard]] Result<void> carryReadInstants(const StateRecord& record,
                                             const std::optional<BootId>& now,
                                             std::span<PlannedSource> planned);

} // namespace tarnwick
