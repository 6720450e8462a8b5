#ifndef KELVARO_TRACKER_PRE_TRACKED_IMAGE_HPP
#define KELVARO_TRACKER_PRE_TRACKED_IMAGE_HPP

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tracker/image.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace tracker {

// Hash of a pixel given as two floats, for tables keyed by exact pixel
// values: -0 and 0 hash alike (and compare equal).
struct FloatHash {
    std::size_t operator()(const Feature::Point &p) const;
    static std::uint64_t hashFloat(float v);
};

// Images of frames whose features were detected and tracked upstream: the
// primary image answers detection with the ids it has not continued and
// tracking by id lookup; its stereo partner gives each id's second pixel,
// its depth partner projects the primary's depth. Optional bitmaps are
// prepared by a plain image factory. The factory must outlive its images.
class Image::PreTrackedFactory {
public:
    using ImagePair = std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>>;

    virtual ~PreTrackedFactory();

    // imuToCamera: at least one matrix (index 0 first camera).
    virtual std::unique_ptr<Image> createPreTrackedImage(int width, int height, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> camera, const std::vector<Eigen::Matrix4d> &imuToCamera) = 0;
    virtual ImagePair createPreTrackedStereoImages(int width, int height, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> firstCamera, std::shared_ptr<const Camera> secondCamera,
        const util::Bitmap *firstBitmap, const util::Bitmap *secondBitmap,
        const std::vector<Eigen::Matrix4d> &imuToCamera) = 0;
    // depth may be null; depthScale: metres per raw unit of the 16-bit depth.
    virtual ImagePair createPreTrackedDepthImages(int width, int height, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera, const util::Bitmap *depth,
        double depthScale, bool aligned, const std::vector<Eigen::Matrix4d> &imuToCamera) = 0;
    virtual ImagePair createPreTrackedDepthImagesWithBitmaps(int width, int height,
        const std::vector<Feature> &features, std::shared_ptr<const Camera> camera,
        std::shared_ptr<const Camera> depthCamera, const util::Bitmap *depth, const util::Bitmap &firstBitmap,
        const util::Bitmap *secondBitmap, double depthScale, bool aligned,
        const std::vector<Eigen::Matrix4d> &imuToCamera) = 0;

    // Keeps a reference to the parameters, which must outlive the factory.
    static std::unique_ptr<PreTrackedFactory> build(const odometry::Parameters &parameters);
};

} // namespace tracker
} // namespace kelvaro

#endif
