#pragma once

// The folder a state file lives in, held open once it is trusted. A record decides which files
// are read and where their bytes go, so, as for a key, only one that no other user can have
// placed, changed or swapped is used:
//
// - the folder belongs to this user or root and no one else may write to it;
// - every folder above it belongs to this user or root and no one else may write to it, or has
//   the sticky bit (as /tmp): there no other user may rename or remove what is not theirs, so
//   the folders below stay where they are;
// - the file belongs to this user or root and no one else may write to it.
//
// The folders are judged on what was opened (walking up through ".." from the held folder), and
// every name is then looked up, created, linked and removed in the held folder, never by path
// again: a folder renamed after the check changes nothing the tool reads or writes.

#include "linux/relay_error.hpp"
#include "linux/unique_fd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace tarnwick {

class TrustedFolder {
  public:
    // The folder holding the last component of `filePath`, checked up to the root. Refusals
    // name `filePath` as the state file's reports do. A folder that is not there gives an empty
    // folder (`present()` false), for the caller to treat the file as missing.
    // `user`: the one whose runs the file steers, trusted beside root; this user by default.
    [[nodiscard]] static Result<TrustedFolder> open(const std::string& filePath,
                                                    std::optional<std::uint32_t> user = {});

    bool present() const { return static_cast<bool>(folder_); }
    int descriptor() const { return folder_.get(); }
    // The file's name in the folder.
    const std::string& name() const { return name_; }
    const std::string& filePath() const { return filePath_; }
    // The user whose runs the file steers.
    std::uint32_t user() const { return user_; }

    // The file's name opened in the folder with `flags`, never through a link (ELOOP) and not
    // inherited; a descriptor or -1 with errno set.
    [[nodiscard]] int openFile(int flags) const;
    // Whether a file opened in the folder, as fstat saw it, may be trusted.
    [[nodiscard]] Result<void> checkFile(const struct stat& file) const;
    // A new file in the folder under a name of its own beside the file's, mode 0600, never
    // through a link: its name and descriptor.
    [[nodiscard]] Result<std::pair<std::string, UniqueFd>> createTemporary() const;
    // Gives the temporary file `temporary` the file's name, never replacing what is there, and
    // removes the temporary name either way: 0, or the errno of the link (EEXIST: a file is
    // there).
    [[nodiscard]] int linkIntoPlace(const std::string& temporary) const;
    // Removes `name` from the folder, as far as it can: for a temporary that is given up.
    void remove(const std::string& name) const;

    // Files beside the file, named `name` in the folder, looked up, made and removed there, so
    // a folder renamed between a look and a change changes nothing.
    // lstat(2) of `name`: 0, or the errno (ENOENT: nothing there).
    [[nodiscard]] int lookUp(const std::string& name, struct stat& status) const;
    // Creates `name`, mode 0600, never through a link and never over what is there: a
    // descriptor, or -1 with errno set (EEXIST: something is there).
    [[nodiscard]] int createExclusive(const std::string& name) const;
    // Removes `name`: 0, or the errno of the unlink.
    [[nodiscard]] int unlink(const std::string& name) const;
    // As sync(): 0, or the errno.
    [[nodiscard]] int syncNames() const;
    // fsync of the folder, so that a name created in it survives a crash.
    [[nodiscard]] Result<void> sync() const;

  private:
    TrustedFolder(std::string filePath, std::string name, UniqueFd folder, std::uint32_t user)
        : filePath_(std::move(filePath)), name_(std::move(name)), folder_(std::move(folder)),
          user_(user) {}

    std::string filePath_;
    std::string name_;
    UniqueFd folder_; // O_PATH: held for lookups, never read
    std::uint32_t user_;
};

// The trust anything that steers a run must earn: owned by `user` (the one its runs are) or
// root, and writable by no one else.
[[nodiscard]] bool trustedOwnerAndMode(std::uint32_t owner, std::uint32_t mode, std::uint32_t user);

} // namespace tarnwick
