#ifndef KELVARO_SLAM_OPTIMIZED_CALIBRATION_VALIDATOR_HPP
#define KELVARO_SLAM_OPTIMIZED_CALIBRATION_VALIDATOR_HPP

// Turns the camera extrinsics that bundle adjustment refines during a run
// into one calibration file. After each successful adjustment it keeps a
// snapshot of the map, when the map shows enough stereo evidence and motion;
// at the end it ranks the snapshots by how well their camera rotations agree
// with the later ones, combines the most consistent (`calibrationCheck…`
// settings) and writes `calibrationResultPath`: the input calibration with
// the new `imuToCamera` transforms and a "calibrationResult" member, or only
// a "calibrationResult" failure record.
//
// Threads: the thread of the owning SLAM driver.

#include <memory>

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace slam {

class Map;

class OptimizedCalibrationValidator {
public:
    virtual ~OptimizedCalibrationValidator() = default;
    // Offers the map after a successful bundle adjustment; rejected maps
    // leave the kept snapshots unchanged.
    virtual void addSnapshot(const Map &map) = 0;
    // Writes the result file; true when a success result was written.
    virtual bool validate() = 0;
};

// The parameters must outlive the validator. A `calibrationCheckCapacity` of
// 0 or a `calibrationCheckFraction` outside (0, 1] throws "Kelvaro error: …".
std::unique_ptr<OptimizedCalibrationValidator> makeOptimizedCalibrationValidator(
    const odometry::Parameters &parameters);

} // namespace slam
} // namespace kelvaro

#endif
