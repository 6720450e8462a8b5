#ifndef KELVARO_API_VIO_HANDLE_HPP
#define KELVARO_API_VIO_HANDLE_HPP

// The Vio handed to users: a handle that forwards to the implementation and
// may be destroyed from any of the Vio's own callbacks (output, mapper, auto
// exposure, front end, frame set) without joining the thread it runs on.

#include <functional>
#include <memory>

#include "api/internal_api.hpp"

namespace kelvaro {
namespace api {

// Whether the calling thread is inside a callback of `vio` (a Vio made by
// createVioHandle): an owner that would join the thread it runs on must
// only ask it to stop.
bool runsCallbackOf(const InternalAPI *vio);

// Wraps the callbacks of `debugParameters` and `frontend` so that they mark
// their thread, then makes the implementation with `create`.
std::unique_ptr<InternalAPI> createVioHandle(const InternalAPI::DebugParameters &debugParameters,
    std::unique_ptr<Frontend> frontend, const std::function<std::unique_ptr<InternalAPI>(
        const InternalAPI::DebugParameters &, std::unique_ptr<Frontend>)> &create);

} // namespace api
} // namespace kelvaro

#endif
