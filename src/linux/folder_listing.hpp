#pragma once

// A folder's entries, listed through one descriptor that every entry is then looked at and
// opened from: a name is never resolved again through the folder's path, which may have changed
// since the listing began.

#include "linux/relay_error.hpp"
#include "linux/unique_fd.hpp"

#include <dirent.h>
#include <memory>
#include <optional>
#include <string>

namespace tarnwick {

class FolderListing {
  public:
    // None when the folder does not exist.
    [[nodiscard]] static Result<std::optional<FolderListing>> open(const std::string& folderPath);

    // The next entry's name, "." and ".." included; nullptr once every entry was given. Valid
    // until the next call.
    [[nodiscard]] Result<const char*> next();

    // The listed folder, for fstatat(2) and openat(2) of its entries.
    int descriptor() const { return folder_.get(); }

  private:
    struct CloseStream {
        void operator()(DIR* stream) const noexcept { ::closedir(stream); }
    };

    FolderListing(UniqueFd folder, DIR* stream);

    UniqueFd folder_;
    std::unique_ptr<DIR, CloseStream> stream_; // reads a duplicate of `folder_`
};

} // namespace tarnwick
