#ifndef KELVARO_TRACKER_DESCRIPTORS_HPP
#define KELVARO_TRACKER_DESCRIPTORS_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "tracker/descriptor_set.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
struct ParametersSlam;
} // namespace odometry
namespace slam {

// What map-point matching reads of a SLAM map, which this layer cannot see:
// a keyframe's map points and the descriptors stored for each map point.
class MapPointDescriptorSource {
public:
    virtual ~MapPointDescriptorSource();
    // The map points the keyframe observes (pending keyframe included).
    virtual const std::vector<std::int32_t> &keyFrameMapPoints(std::int32_t keyFrameId) const = 0;
    // Replaces `rows` with the point's descriptors, `descriptorLength()`
    // bytes each; empty for a point without descriptors.
    virtual void descriptorRows(std::int32_t mapPointId, std::vector<const std::uint8_t *> &rows) const = 0;
    virtual std::uint64_t descriptorLength() const = 0;
};

// SLAM descriptor kinds (`slamDescriptorType`).
enum SlamDescriptorType : int {
    DESCRIPTOR_ORB = 0,
    DESCRIPTOR_OPENCV_ORB = 1,
    DESCRIPTOR_SIFT = 2,
    DESCRIPTOR_FLOAT256 = 3,
    DESCRIPTOR_FLOAT128_A = 4,
    DESCRIPTOR_FLOAT128_B = 5,
    DESCRIPTOR_FLOAT128_C = 6,
    DESCRIPTOR_FLOAT128_D = 7,
    DESCRIPTOR_ONNX = 8,
};

// Distance and bounds of one descriptor kind. Stateless.
class DescriptorProperties {
public:
    virtual ~DescriptorProperties();
    // Distance of the descriptors at a and b, each `words` 64-bit words long:
    // Hamming distance for binary kinds, squared Euclidean for float kinds.
    virtual float distance(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) const = 0;
    virtual float maxViewAngle() const = 0; // degrees
    virtual float maxScaleRatio() const = 0;
    // Largest accepted distance for descriptors of `width` bytes, from a
    // relative threshold.
    virtual float distanceThreshold(std::size_t width, float relative) const = 0;
    virtual std::uint64_t descriptorSize() const = 0; // bytes
};

// Brute-force matching. Keeps scratch lists: one thread per instance.
class DescriptorUtils {
public:
    virtual ~DescriptorUtils();
    // For every query descriptor the nearest train descriptor (first one on
    // ties), no threshold; indices are key-point indices.
    virtual void match(const DescriptorSet &train, const DescriptorSet &query, std::vector<cv::DMatch> &matches) = 0;
    // For every map point of the keyframe that has descriptors, the nearest
    // candidate other than itself (smallest distance over all descriptor
    // pairs, the first candidate on ties), appended as {query = the
    // keyframe's map point, train = the candidate, -1, distance} when the
    // distance is within the kind's threshold for `relative`.
    virtual void matchMapPoints(const MapPointDescriptorSource &map, int keyframeId,
        const std::vector<int> &candidates, std::vector<cv::DMatch> &matches, float relative) = 0;
    virtual cv::Mat prepareMatrix(cv::Mat matrix) = 0;
};

// One descriptor kind: detectors for images of a size, its properties and
// its matching utilities.
class Descriptors {
public:
    class Detector {
    public:
        // Replaces `out` with the key points and descriptors of an 8-bit grey
        // image of the size given at creation. `mask` (8-bit, same size, 0 =
        // excluded) may be null.
        virtual void detect(const cv::Mat &image, DescriptorSet &out, const cv::Mat *mask) = 0;
        virtual cv::Mat pyramidImage() = 0;
        virtual ~Detector();
    };

    virtual ~Descriptors();
    virtual std::unique_ptr<Detector> createDetector(int width, int height, int featureCount, float minResponse,
        const odometry::Parameters &parameters) = 0;
    virtual DescriptorUtils &utils() = 0;
    virtual const DescriptorProperties &properties() const = 0;
};

// By `slamDescriptorType`: built-in ORB (0) or OpenCV's ORB or SIFT (1, 2).
// The parameters must outlive the result.
std::unique_ptr<Descriptors> createDescriptors(const odometry::Parameters &parameters);
std::unique_ptr<Descriptors> createDescriptorsOpenCV(const odometry::ParametersSlam &parameters);
std::unique_ptr<DescriptorProperties> createDescriptorProperties(const odometry::ParametersSlam &parameters);
// The properties must outlive the result.
std::unique_ptr<DescriptorUtils> createDescriptorUtils(
    const DescriptorProperties &properties, const odometry::ParametersSlam &parameters);

// Number of differing bits of two byte strings of `words` 64-bit words.
std::uint32_t hammingDistance(const std::uint8_t *a, const std::uint8_t *b, std::size_t words);

} // namespace slam
} // namespace kelvaro

#endif
