/*
 * Presents a shared point cloud through the public interface, by single element or as raw arrays.
 * Positions and normals point straight into the cloud; colours are converted to packed RGB bytes
 * on first request and kept.
 */
#include "api/mapping/point_cloud_wrapper.hpp"

#include <stdexcept>

#include "util/error.hpp"
#include "util/point_cloud.hpp"

namespace kelvaro {
namespace mapping {

PointCloud::~PointCloud() = default;

} // namespace mapping

namespace slam {

namespace {

Vector3f element(const std::vector<Eigen::Vector3f> &list, std::size_t index) {
    // Also covers missing normals: with an empty list every index throws.
    if (index >= list.size()) throw std::out_of_range("invalid vector subscript");
    const Eigen::Vector3f &v = list[index];
    return {v.x(), v.y(), v.z()};
}

} // namespace

PointCloudWrapper::PointCloudWrapper(std::shared_ptr<const util::PointCloud> cloud) : cloud(std::move(cloud)) {
    KELVARO_ASSERT(this->cloud != nullptr, 171012);
}

std::size_t PointCloudWrapper::size() const { return cloud->points.size(); }

bool PointCloudWrapper::empty() const { return cloud->points.empty(); }

bool PointCloudWrapper::hasNormals() const { return !cloud->normals.empty(); }

bool PointCloudWrapper::hasColors() const { return !cloud->colors.empty(); }

Vector3f PointCloudWrapper::getPosition(std::size_t index) const { return element(cloud->points, index); }

Vector3f PointCloudWrapper::getNormal(std::size_t index) const { return element(cloud->normals, index); }

void PointCloudWrapper::getRGB24(std::size_t index, std::uint8_t out[3]) const {
    // A cloud without colours leaves the caller's three bytes untouched.
    if (cloud->colors.empty()) return;
    cloud->colors.getRgb(out, index);
}

const float *PointCloudWrapper::getPositionData() const {
    // Eigen's Vector3f is three floats without padding, so point i starts at float 3 * i.
    return cloud->points.empty() ? nullptr : cloud->points.front().data();
}

const float *PointCloudWrapper::getNormalData() const {
    return cloud->normals.empty() ? nullptr : cloud->normals.front().data();
}

const std::uint8_t *PointCloudWrapper::getRGB24Data() const {
    if (!hasColors()) return nullptr;
    // Callers on several threads may ask first at once.
    std::call_once(rgbFilled, [this] {
        // Point i takes bytes 3i to 3i + 2, so point 2 fills bytes 6 to 8. The buffer is moved
        // into place only when complete: if filling throws, rgb stays empty and call_once lets the
        // next caller try again. Once set it no longer changes, so the returned pointer holds for
        // the wrapper's life.
        std::vector<std::uint8_t> bytes(size() * 3, 0);
        for (std::size_t i = 0; i < size(); ++i) getRGB24(i, &bytes[3 * i]);
        rgb = std::move(bytes);
    });
    return rgb.data();
}

} // namespace slam
} // namespace kelvaro
