// The relay's two ways of starting: following the descriptor (the source opened, watched and
// placed at its end), or, with a state file or following the name, the resume plan deciding
// which files are read from where.

#include "destination/destination_file.hpp"
#include "linux/file_paths.hpp"
#include "relay/notices.hpp"
#include "relay/relay.hpp"
#include "state/hold_file.hpp"
#include "state/resume_plan.hpp"
#include "state/resumed_instants.hpp"
#include "text/messages.hpp"

#include <cerrno>

namespace tarnwick {

// The watcher, whose descriptor the relay's thread sleeps with in view.
Result<void> Relay::startWatcher() {
    auto watcher = SourceWatcher::create();
    if (watcher) {
        watcher_.emplace(std::move(*watcher));
    } else if (watcher.error().osError() == EMFILE && (byName_ || settings_.statePath)) {
        // No inotify instance left for this user (the per-user instance limit): following the
        // name or keeping a record, the files are looked at on a timer instead, as followers by
        // name do, and the run goes on. Without options the report stays what it always was.
        watcher_.emplace(SourceWatcher::withoutInstance());
        nextPoll_ = clock_.now() + PollInterval;
        printNotice(pollingNotice(files_.absoluteSource, PollInterval.count()));
    } else {
        return std::unexpected(std::move(watcher.error()));
    }
    if (auto watched = runtime_.parker().watchForReading(watcher_->descriptor()); !watched)
        return watched;
    files_.watchWith(*watcher_);
    return {};
}

Result<void> Relay::setUp() {
    byName_ = settings_.follow == FollowMode::name;
    if (settings_.statePath || byName_)
        return setUpFromPlan();
    auto reader = SourceReader::open(settings_.source, settings_.encoding);
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    if (auto started = startWatcher(); !started)
        return started;
    const auto known = statusOf(reader->descriptor());
    if (!known)
        return std::unexpected(known.error());
    if (auto followed =
            files_.follow(std::move(*reader), {{known->identity, {}}, 0, std::nullopt}, false);
        !followed)
        return followed;
    if (auto positioned = files_.newest().reader.positionAtEnd(); !positioned)
        return positioned;
    makeWriter(std::nullopt);
    return {};
}

Result<void> Relay::setUpFromPlan() {
    if (auto usable = checkDestinationFolder(settings_.destination); !usable)
        return usable;
    auto absolute = absolutePath(settings_.source);
    if (!absolute)
        return std::unexpected(std::move(absolute.error()));
    files_.absoluteSource = std::move(*absolute);
    std::optional<StateRecord> recorded;
    std::optional<timespec> recordedAt;
    std::optional<DestinationRecord> recordedDestination;
    if (settings_.statePath) {
        auto loaded = StateFile::open(*settings_.statePath, files_.absoluteSource);
        if (!loaded)
            return std::unexpected(std::move(loaded.error()));
        if (*loaded) {
            state_.emplace(std::move((*loaded)->file));
            recorded = std::move((*loaded)->record);
            recordedAt = (*loaded)->modified;
        }
    }
    auto plan = recorded
                    ? planResume(*recorded, settings_.source, settings_.destination, recordedAt)
                    : planFreshStart(settings_.source);
    if (!plan)
        return std::unexpected(std::move(plan.error()));
    if (plan->sourceMissing && !byName_)
        return plan->sourceUnreadable ? std::unexpected(*plan->sourceUnreadable)
                                      : osFailure(ENOENT);
    // Told before any record forgets what they name: a kill after the store must not take them.
    for (const auto& notice : plan->notices)
        printNotice(notice);
    // A run that starts held writes nothing: the line is ended by the first batch after the
    // release, ahead of everything read. Until then the destination still ends inside it, and
    // a restart ends it again.
    const bool queued = plan->endLine && state_ &&
                        lookAt(state_->folder(), WindowFile::hold) == HoldVerdict::held &&
                        queue_.pushLineEnd(clock_.now());
    if (plan->endLine && !queued) {
        if (auto ended = endOrphanLine(settings_.destination); !ended)
            return ended;
    }
    if (settings_.statePath) {
        boot_ = currentBootId();
        if (recorded) {
            if (auto carried = carryReadInstants(*recorded, boot_, plan->sources); !carried)
                return carried;
        }
        // The plan is recorded before anything is read, so a crash before the first batch
        // loses nothing appended after the start, and forgets no file the plan chose.
        auto initial = startingRecord(*plan, files_.absoluteSource, settings_.destination);
        if (!initial)
            return std::unexpected(std::move(initial.error()));
        recordedDestination = initial->destination;
        initial->boot = boot_;
        if (state_) {
            if (auto stored = state_->store(std::move(*initial)); !stored)
                return stored;
        } else {
            auto created = StateFile::create(*settings_.statePath, std::move(*initial));
            if (!created)
                return std::unexpected(std::move(created.error()));
            state_.emplace(std::move(*created));
        }
    }

    if (auto started = startWatcher(); !started)
        return started;
    if (byName_) {
        if (auto watched = files_.watchFolder(); !watched)
            return watched;
    }
    for (auto& planned : plan->sources) {
        auto reader = SourceReader::resume(std::move(planned.file), planned.start,
                                           settings_.encoding, planned.identity.file.fingerprint);
        if (!reader)
            return std::unexpected(std::move(reader.error()));
        // Read at once: whatever was appended since the plan, or while the tool was stopped.
        if (auto followed = files_.follow(std::move(*reader), planned.identity, true); !followed)
            return followed;
        files_.resumeReads(planned.identity.read);
    }
    files_.retireAllButNewest();
    if (plan->sourceUnreadable)
        files_.waitForReadable(*plan->sourceUnreadable);
    else if (plan->sourceMissing)
        files_.noticeMissing();
    // The path may have changed before its folder was watched.
    if (byName_) {
        if (auto checked = files_.checkPath(); !checked)
            return checked;
    }
    makeWriter(recordedDestination);
    return state_ ? watchHold() : Result<void>{};
}

void Relay::makeWriter(std::optional<DestinationRecord> destination) {
    writer_.emplace(settings_.destination, state_ ? &*state_ : nullptr, destination);
}

} // namespace tarnwick
