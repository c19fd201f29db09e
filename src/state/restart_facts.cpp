#include "state/restart_facts.hpp"

#include "destination/destination_file.hpp"
#include "linux/system_calls.hpp"
#include "source/source_file.hpp"

#include <cerrno>
#include <utility>

namespace tarnwick {

Result<GatheredRestart> GatheredRestart::gather(const StateRecord& record,
                                                const std::string& sourcePath,
                                                const std::string& destinationPath) {
    GatheredRestart gathered;
    auto current = openSourceFileIfPresent(sourcePath);
    std::optional<FileIdentity> currentIdentity;
    if (!current) {
        // A new log that logrotate hands over only after making it: waited for, as missing.
        if (current.error().osError() != EACCES)
            return std::unexpected(std::move(current.error()));
        gathered.facts.sourceUnreadable = std::move(current.error());
    } else if (*current) {
        auto found = candidateOf(current->get(), sourcePath);
        if (!found)
            return std::unexpected(std::move(found.error()));
        found->atPath = true;
        currentIdentity = found->status.identity;
        gathered.facts.files.push_back(std::move(*found));
        gathered.files.push_back(std::move(*current));
    }
    auto folder = SourceFolder::scan(sourcePath, record.sources, currentIdentity);
    if (!folder)
        return std::unexpected(std::move(folder.error()));
    for (std::size_t i = 0; i < folder->files.size(); ++i) {
        gathered.facts.files.push_back(std::move(folder->files[i]));
        gathered.files.push_back(std::move(folder->descriptors[i]));
    }
    auto opened = openDestinationFile(destinationPath, {}, DestinationAccess::read);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    if (opened->fd) {
        const auto status = statusOf(opened->fd.get());
        if (!status)
            return std::unexpected(status.error());
        gathered.facts.destination = DestinationFacts{status->identity, status->size};
        gathered.destination = std::move(opened->fd);
    }
    return gathered;
}

Result<std::size_t> GatheredRestart::readFile(std::size_t file, std::uint64_t offset,
                                              std::span<std::byte> into) {
    return readAt(files[file].get(), into, static_cast<off_t>(offset));
}

Result<std::size_t> GatheredRestart::readDestination(std::uint64_t offset,
                                                     std::span<std::byte> into) {
    return readAt(destination.get(), into, static_cast<off_t>(offset));
}

} // namespace tarnwick
