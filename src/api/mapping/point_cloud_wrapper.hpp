#ifndef KELVARO_API_MAPPING_POINT_CLOUD_WRAPPER_HPP
#define KELVARO_API_MAPPING_POINT_CLOUD_WRAPPER_HPP

// A keyframe's point cloud as the public mapping interface shows it; the
// cloud itself is shared with the SLAM keyframe, never copied.
//
// Threads: any, at once; the colour bytes are built once on first use.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kelvaro/mapping.hpp"

namespace kelvaro {
namespace util {
struct PointCloud;
}
namespace slam {

class PointCloudWrapper : public mapping::PointCloud {
public:
    // `cloud` must not be null and must not change while wrapped.
    explicit PointCloudWrapper(std::shared_ptr<const util::PointCloud> cloud);

    std::size_t size() const override;
    bool empty() const override;
    bool hasNormals() const override;
    bool hasColors() const override;
    Vector3f getPosition(std::size_t index) const override;
    Vector3f getNormal(std::size_t index) const override;
    void getRGB24(std::size_t index, std::uint8_t rgb[3]) const override;
    const float *getPositionData() const override;
    const float *getNormalData() const override;
    const std::uint8_t *getRGB24Data() const override;

private:
    std::shared_ptr<const util::PointCloud> cloud;
    mutable std::once_flag rgbFilled;
    mutable std::vector<std::uint8_t> rgb;
};

} // namespace slam
} // namespace kelvaro

#endif
