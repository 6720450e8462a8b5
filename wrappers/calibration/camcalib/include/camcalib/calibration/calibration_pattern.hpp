#ifndef CAMCALIB_CALIBRATION_CALIBRATION_PATTERN_HPP
#define CAMCALIB_CALIBRATION_CALIBRATION_PATTERN_HPP

// Calibration targets: the pattern definition (JSON text) turned into the
// position of every corner and into detectors that find those corners in an
// image. Five kinds: "aprilgrid" (AprilTag 36h11 grid), "checkerboard",
// "circlegrid" (asymmetric circle grid), "custom" and "ext_checker" (corners
// given in the definition per image instead of detected).
//
// The kind is the definition's "kind" member; a definition without one is
// recognised by the words it contains ("checkerboard", "custom",
// "ext_checker", "aprilgrid" or "tagCols", "circlegrid", in this order).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "camcalib/calibration/detected_corners.hpp"
#include "camcalib/image/managed_image.hpp"

namespace camcalib {

// A detector of one pattern. Not shared between threads: every thread makes
// its own with CalibrationPattern::createPattern.
class AbstractCalibrationPattern {
public:
    virtual ~AbstractCalibrationPattern() = default;

    // Finds the pattern's corners in a 16-bit grey image (the image kinds use
    // its high byte) into `detected`, and corners found but not trusted into
    // `rejected`; both are emptied first. `timestamp_ns` (the recorded,
    // unshifted frame time) and `camera_index` name the image for the kinds
    // whose corners come with the definition.
    virtual void detectCorners(const std::shared_ptr<ManagedImage<uint16_t>> &image, DetectedCorners &detected,
        DetectedCorners &rejected, int64_t timestamp_ns, int camera_index) = 0;

    // Groups of corner ids whose positions lie on one straight line. A
    // custom target has none: it fails with "Custom calibration pattern
    // requires base calibration".
    virtual std::vector<std::vector<int32_t>> cornerLines() const = 0;
};

class CalibrationPattern {
public:
    // Parses the definition. Fails with "Unknown calibration pattern type"
    // (calibration convention) when no kind is recognised, "Invalid
    // calibration pattern: ..." for values that make no pattern (counts
    // or sizes not positive, custom corners that are not points), and with
    // the JSON archive's exceptions (cereal::Exception) for missing keys,
    // values of the wrong type or text that is not JSON.
    explicit CalibrationPattern(const std::string &definitionText);
    ~CalibrationPattern();

    // A new detector. Safe to call from several threads.
    std::unique_ptr<AbstractCalibrationPattern> createPattern() const;

    // Bytes per pixel an image and its detection take at most, about: the
    // AprilTag detector segments the full image.
    std::size_t detectionBytesPerPixel() const;

    // Position of every corner in the pattern frame, metres, (x, y, z, 1);
    // index = corner id.
    std::vector<Eigen::Vector4d> corner_pos_3d;
    // Extra points on the white of the pattern (AprilTag grid: in the gaps
    // between tags; checkerboard: centres of the white squares).
    std::vector<Eigen::Vector4d> sample_pos_3d;

    struct Definition;

private:
    std::shared_ptr<const Definition> definition;
};

} // namespace camcalib

#endif
