#ifndef KELVARO_API_MAPPING_CAMERA_CACHE_HPP
#define KELVARO_API_MAPPING_CAMERA_CACHE_HPP

// The per-camera tables of the mapping frame sets (undistorters, depth
// aligners), shared by every frame set of one mapper and by the outputs built
// from them. A table is built for one image size, so the key holds the sizes
// besides the camera: a frame of another size gets a table of its own instead
// of being read with the built size.
//
// Threads: any; one lock guards the table map. A table is built under the
// lock (once per key) and used outside it (tables are read-only once built).

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "kelvaro/camera.hpp"

namespace kelvaro {
namespace slam {

template <typename Table> class CameraTableCache {
public:
    // Sizes and flags a table was built for, besides the camera.
    using Shape = std::array<int, 5>;

    // The table of (camera, shape); `build` makes it when there is none. An
    // exception of `build` leaves nothing cached.
    std::shared_ptr<const Table> get(const std::shared_ptr<const kelvaro::Camera> &camera, const Shape &shape,
        const std::function<std::shared_ptr<const Table>()> &build) {
        std::lock_guard<std::mutex> lock(mutex);
        // The key holds the camera, so its address cannot be reused by
        // another camera while the entry lives.
        const Key key(camera, shape);
        auto found = tables.find(key);
        if (found != tables.end()) return found->second;
        std::shared_ptr<const Table> table = build();
        tables.emplace(key, table);
        return table;
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex);
        return tables.size();
    }

private:
    using Key = std::pair<std::shared_ptr<const kelvaro::Camera>, Shape>;
    mutable std::mutex mutex;
    std::map<Key, std::shared_ptr<const Table>> tables;
};

} // namespace slam
} // namespace kelvaro

#endif
