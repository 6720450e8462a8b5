#ifndef KELVARO_ODOMETRY_CONTROL_CONTROL_HPP
#define KELVARO_ODOMETRY_CONTROL_CONTROL_HPP

// The single entry of the odometry: filters and pairs the IMU streams, feeds
// every input to the sample synchroniser and runs one back-end step per
// synchronised sample, delivering outputs to the output callback.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <Eigen/Core>

#include "odometry/sync/back_end.hpp"
#include "slam/step/async_slam.hpp"
#include "odometry/sync/output.hpp"

namespace kelvaro {
namespace odometry {

struct Parameters;

class Control : public BackEndBase {
public:
    // The back end's debug text; empty without a back end.
    virtual std::string debugString() = 0;
    virtual void resetBackEnd(bool keepInitialization) = 0;
    virtual void addGyro(double time, const Eigen::Vector3d &angularVelocity) = 0;
    virtual void addAcc(double time, const Eigen::Vector3d &acceleration) = 0;
    virtual void addBarometer(double time, double pressure, std::optional<double> temperature) = 0;
    virtual void addMagnetometer(double time, const Eigen::Vector3d &field) = 0;
    virtual void setWorldMagneticField(const Eigen::Vector3d &field) = 0;
    virtual void addVelocity(double time, const Eigen::Vector3d &velocity, const Eigen::Matrix3d &covariance) = 0;
    virtual void addSpeed(double time, double speed, double variance) = 0;
    virtual void addLidar(std::shared_ptr<util::LidarSample> sample) = 0;
    virtual void addAltitude(double time, double altitude) = 0;
    virtual void addHeading(double time, float heading) = 0;
    // Not supported: always throws.
    virtual void addVps(double time) = 0;
    virtual void addPoseSample(const slam::PoseSampleMaybeWgs &sample) = 0;
    // Hands the IMU-rate front end's outputs to the callback (nothing
    // without a front end).
    virtual void drainFrontEndOutputs() = 0;
    virtual void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) = 0;
    virtual void addTrigger(double time, std::int32_t tag) = 0;
};

// Called with the outputs in time order, one call at a time: outputs made at
// frames and triggers on the processing thread (the "vio" worker, or the
// thread that adds IMU samples without it), IMU-rate front-end outputs on the
// thread that calls drainFrontEndOutputs. Never under the control's lock: it
// may call debugString() or resetBackEnd(). Without the "vio" worker it must
// not add inputs (they would wait for the step that is calling it).
using OutputCallback = std::function<void(const Output &)>;

// `parameters` must outlive the control. The output processor is handed to
// the back end untouched; not owned, may be null. Throws "Kelvaro error: ..."
// for settings this version cannot run. Gyroscope, accelerometer and frame
// inputs may come from different threads; the input checks drop, with a
// counted warning, non-finite values, IMU values beyond what any IMU measures
// (1000 m/s^2, 100 rad/s) and timestamps far ahead of every other input.
// `syncSlamFactory` builds the EKF sessions' SLAM steps (empty: the real
// one), for tests.
std::unique_ptr<Control> createControl(const Parameters &parameters, OutputCallback outputCallback,
    api::OutputProcessor *outputProcessor, slam::AsyncSlamOptions::SyncSlamFactory syncSlamFactory = nullptr);

// Builds the back end: with a null `previous` a new one, otherwise its
// replacement (keepInitialization as for a reset).
using BackEndFactory =
    std::function<std::unique_ptr<BackEnd>(std::unique_ptr<BackEnd> previous, bool keepInitialization)>;

// A control driving back ends made by `factory` instead of the EKF session.
std::unique_ptr<Control> createControlWithBackEnd(
    const Parameters &parameters, OutputCallback outputCallback, BackEndFactory factory);

} // namespace odometry
} // namespace kelvaro

#endif
