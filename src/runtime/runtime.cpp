/*
 * Makes a Runtime only once its Parker exists, handing on the parker's error otherwise.
 */
#include "runtime/runtime.hpp"

namespace tarnwick {

Result<std::unique_ptr<Runtime>> Runtime::build() {
    auto parker = Parker::create();
    if (!parker)
        return std::unexpected(std::move(parker.error()));
    // The constructor is private, so make_unique could not call it.
    return std::unique_ptr<Runtime>(new Runtime(std::move(*parker)));
}

} // namespace tarnwick
