#ifndef KELVARO_ODOMETRY_SESSION_SESSION_HPP
#define KELVARO_ODOMETRY_SESSION_SESSION_HPP

// The EKF back end of the odometry. The control creates one session, feeds it
// every synchronised sample and replaces it by a fresh one when tracking is
// restarted; the components that must survive such a restart live in the
// session core, which the new session takes over from the old one.

#include <memory>
#include <vector>

#include "odometry/session/tracker_control.hpp"
#include "slam/step/async_slam.hpp"
#include "util/allocator.hpp"

namespace kelvaro {
namespace api {
class OutputProcessor;
}
namespace slam {
class Slam;
}
namespace odometry {

class BackEnd;
class Barometer;
class DebugAPI;
class ExternalPoseState;
class TrackingQualityEstimator;
class VelocityGenerator;
class VioInit;
struct Parameters;
struct PointFeature;

// What a rebuilt session takes over from its predecessor. Owned by exactly
// one session at a time.
struct SessionCore {
    explicit SessionCore(const Parameters &parameters);
    ~SessionCore();
    SessionCore(const SessionCore &) = delete;
    SessionCore &operator=(const SessionCore &) = delete;

    const Parameters *parameters;
    api::OutputProcessor *outputProcessor = nullptr; // not owned, may be null
    std::unique_ptr<VioInit> vioInit;
    std::unique_ptr<ExternalPoseState> externalPoseState;
    std::unique_ptr<VelocityGenerator> velocityGenerator;
    std::unique_ptr<TrackingQualityEstimator> trackingQuality;
    FeaturelessCameras featurelessCameras;
    DebugAPI *debugApi = nullptr; // not owned
    // Builds the SLAM step of every session's SLAM service; empty: the real
    // one. Lets tests slow or watch the real step inside a whole Vio.
    slam::AsyncSlamOptions::SyncSlamFactory syncSlamFactory;
    // Point clouds handed out with outputs.
    util::Allocator<std::vector<PointFeature>> pointCloudPool;
    // The SLAM map of a session replaced after a tracking loss waits here
    // for the next session's; the last one is finished when the core goes.
    // Made by the first SLAM handler.
    std::shared_ptr<slam::MapSuccession> slamSuccession;
    // GNSS positions that cannot align the global frame have been reported.
    bool unalignedGnssReported = false;
};

// A new session with a new core. outputProcessor and barometer are not owned
// and may be null; parameters must outlive every session. A SLAM step
// factory goes into the core (see SessionCore::syncSlamFactory).
std::unique_ptr<BackEnd> createSession(const Parameters &parameters, api::OutputProcessor *outputProcessor,
    Barometer *barometer, slam::AsyncSlamOptions::SyncSlamFactory syncSlamFactory = nullptr);

// The same with the SLAM service the SLAM handler uses instead of its own
// (a test double; with `useSlam` only).
std::unique_ptr<BackEnd> createSession(const Parameters &parameters, api::OutputProcessor *outputProcessor,
    Barometer *barometer, std::unique_ptr<slam::Slam> slamService);

// Moves the core of `old` (which must come from createSession or
// recreateSession) into a new session, then destroys `old`. With
// keepInitialization the new session starts from the old one's last good
// position and current orientation and keeps its global alignment; otherwise
// the VIO initialiser is reset.
std::unique_ptr<BackEnd> recreateSession(
    std::unique_ptr<BackEnd> old, Barometer *barometer, bool keepInitialization);

} // namespace odometry
} // namespace kelvaro

#endif
