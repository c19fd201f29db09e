/*
 * Creates the parker first, so a failure returns its error and no Runtime is constructed.
 */
#include "runtime.hpp"

namespace tarnwick {

std::expected<std::unique_ptr<Runtime>, int> Runtime::build() {
    auto parker = Parker::create();
    if (!parker)
        return std::unexpected(parker.error());
    return std::unique_ptr<Runtime>(new Runtime(std::move(*parker)));
}

} // namespace tarnwick
