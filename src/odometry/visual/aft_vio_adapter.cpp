// The factor-graph back end's VIO adapter: poses read from its last output.

#include "odometry/visual/aft_vio_adapter.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "odometry/math/pose.hpp"

namespace kelvaro {
namespace odometry {
namespace {

// Status of an output that tracks.
constexpr int kTrackingStatus = 2;

// poses[0] holds the current pose and the output's trail follows it, so the index queries and both
// camera pose calls read one list. The list is empty until an output tracks and again after one
// that does not.
class AftVioAdapterImpl : public AftVioAdapter {
public:
    void setOutput(const Output &output) override {
        active = output.status == kTrackingStatus;
        poses.clear();
        // The poses are dropped before this return but currentVelocity is not: velocity() goes on
        // returning the value of the last tracking output, or zero before the first.
        if (!active) return;
        Output::PoseTrailPose current = output.pose;
        current.time = output.time;
        poses.push_back(current);
        if (output.poseTrail) poses.insert(poses.end(), output.poseTrail->begin(), output.poseTrail->end());
        currentVelocity = output.velocity;
    }

    void setPose(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) override {
        // Only slot 0 is replaced, and only after a tracking output. Its frameNumber, the older
        // poses and the velocity stay, and the next setOutput discards the replacement.
        if (poses.empty()) return;
        poses[0].time = time;
        poses[0].position = position;
        poses[0].orientation = orientation;
    }

    bool isActive() const override { return active; }
    Eigen::Matrix4d cameraPoseNow(const Eigen::Matrix4d &imuToCamera) const override { return cameraPoseAt(0, imuToCamera); }
    Eigen::Matrix4d cameraPoseAtTrailStart(const Eigen::Matrix4d &imuToCamera) const override {
        // Index 0 is both the current pose and the start of the trail, so this equals
        // cameraPoseNow.
        return cameraPoseAt(0, imuToCamera);
    }
    bool predictTrackPoint(int, bool, double, double, double, Eigen::Vector3d &) const override { return false; }
    Eigen::Vector3d velocity() const override { return currentVelocity; }
    std::optional<int> findTrailPose(double t, double tolerance) const override {
        std::optional<int> best;
        double bestGap = 0;
        for (std::size_t i = 0; i < poses.size(); ++i) {
            const double gap = std::abs(poses[i].time - t);
            // The strict comparison keeps the lower index on a tie. For times 10.0, 9.5 and 9.0
            // and t = 9.3 the gaps are 0.7, 0.2 and 0.3, so index 1 wins; a tolerance of 0.1 then
            // gives no pose, while 0 or less sets no limit.
            if (!best || gap < bestGap) {
                best = static_cast<int>(i);
                bestGap = gap;
            }
        }
        if (best && tolerance > 0 && bestGap > tolerance) return std::nullopt;
        return best;
    }
    int trailSize() const override { return static_cast<int>(poses.size()); }
    Eigen::Vector3d position(int index) const override { return at(index).position; }
    Eigen::Vector4d orientation(int index) const override { return at(index).orientation; }
    double time(int index) const override { return at(index).time; }
    double inputTime(int index) const override { return at(index).time; }
    int frameNumber(int index) const override { return at(index).frameNumber; }

private:
    const Output::PoseTrailPose &at(int index) const {
        if (index < 0 || static_cast<std::size_t>(index) >= poses.size()) throw std::out_of_range("trail index");
        return poses[static_cast<std::size_t>(index)];
    }

    Eigen::Matrix4d cameraPoseAt(int index, const Eigen::Matrix4d &imuToCamera) const {
        // Without poses the result is identity, where at() would throw.
        if (poses.empty()) return Eigen::Matrix4d::Identity();
        const Output::PoseTrailPose &pose = at(index);
        return invertPoseMatrix(poseToWorldToCamera(pose.position, pose.orientation, imuToCamera));
    }

    bool active = false;
    std::vector<Output::PoseTrailPose> poses;
    Eigen::Vector3d currentVelocity = Eigen::Vector3d::Zero();
};

} // namespace

std::unique_ptr<AftVioAdapter> createAftVioAdapter() { return std::make_unique<AftVioAdapterImpl>(); }

} // namespace odometry
} // namespace kelvaro
