#include "linux/system_calls.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

namespace tarnwick {

Result<WakeFd> WakeFd::create() {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd)
        return osFailure(errno);
    return WakeFd(std::move(fd));
}

void WakeFd::wake() const noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
}

void WakeFd::drain() const noexcept {
    std::uint64_t count;
    [[maybe_unused]] const auto drained = ::read(fd_.get(), &count, sizeof count);
}

} // namespace tarnwick
