#pragma once

// What the operator's discards took, from the notices the runs printed, as lines of the
// application's log: a notice names each file by device and inode and the offsets dropped.

#include "histories/application_log.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>

namespace tarnwick::histories {

class DiscardNotices {
  public:
    // Takes `notice`, printed by a discard when the lines of tags `inOutput` were whole in the
    // destination; a violation when its parts do not add up to its count or name bytes of no
    // file of the log's.
    std::optional<std::string> take(const std::string& notice, const ApplicationLog& log,
                                    const std::set<std::string>& inOutput);

    bool any() const { return !through_.empty(); }
    // The lines any byte of which was taken, and the rests of those taken in part.
    DiscardedLines lines(const ApplicationLog& log) const;

  private:
    std::map<std::string, std::uint64_t> through_; // tag -> bytes of the line taken from its start
    std::map<std::string, std::uint64_t> keptTo_;  // tag -> bytes of the line before any taken
};

} // namespace tarnwick::histories
