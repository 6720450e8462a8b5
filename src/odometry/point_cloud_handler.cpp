#include "odometry/point_cloud_handler.hpp"

#include "odometry/ekf_vio_adapter.hpp"
#include "odometry/output.hpp"
#include "odometry/track_store.hpp"
#include "tracker/frame.hpp"

namespace kelvaro {
namespace odometry {

PointCloudHandler::~PointCloudHandler() = default;

namespace {

class PointCloudHandlerImpl : public PointCloudHandler {
public:
    explicit PointCloudHandlerImpl(const Parameters &parameters) : parameters(parameters) {}

    void prepareDepth(const tracker::FrameSet &, const std::vector<const tracker::FrameImpl *> &,
        const std::vector<tracker::Feature> &) override {}

    // Stereo and depth tracks of the newest frame carry a point in their
    // first camera (inverse-depth form); those become world points.
    void addDepthPoints(const VioAdapter &adapter, const TrackStore &trackStore,
        const std::vector<const tracker::FrameImpl *> &frames, const tracker::FrameSet &,
        std::vector<PointFeature> &points) override
    {
        if (trackStore.trailSize() == 0 || frames.empty() || !frames[0]) return;
        const Eigen::Matrix4d cameraToWorld = adapter.cameraPoseNow(frames[0]->getImuToCamera());
        for (const auto &entry : trackStore.frame(0).tracks) {
            const TrackObservation &observation = entry.second;
            if (observation.firstCamera != 0 || !(observation.point.z() > 0)) continue;
            const Eigen::Vector3d p = observation.point;
            const Eigen::Vector3d inCamera(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
            PointFeature feature;
            feature.id = entry.first;
            feature.status = 1;
            feature.pixelCoordinates = observation.cameras[0].pixel.cast<float>();
            feature.position = cameraToWorld.topLeftCorner<3, 3>() * inCamera + cameraToWorld.block<3, 1>(0, 3);
            points.push_back(feature);
        }
    }

    void setDebugPublisher(DebugPublisher *publisher) override { debugPublisher = publisher; }

private:
    const Parameters &parameters;
    DebugPublisher *debugPublisher = nullptr;
};

} // namespace

std::unique_ptr<PointCloudHandler> createPointCloudHandler(const Parameters &parameters) {
    return std::make_unique<PointCloudHandlerImpl>(parameters);
}

} // namespace odometry
} // namespace kelvaro
