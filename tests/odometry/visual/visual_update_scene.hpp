#ifndef KELVARO_TESTS_ODOMETRY_VISUAL_VISUAL_UPDATE_SCENE_HPP
#define KELVARO_TESTS_ODOMETRY_VISUAL_VISUAL_UPDATE_SCENE_HPP

// A synthetic scene for the visual update: known 3-D points seen with pixel
// noise from a known trail of camera poses, tracked through the track store
// as the filter session does, and a filter whose current pose is perturbed.

#include <memory>
#include <random>
#include <vector>

#include "camera_rig.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/ekf/ekf_state_index.hpp"
#include "odometry/visual/frame_track_preparation.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/visual_update.hpp"
#include "parameters/parameters.hpp"
#include "tracker/track.hpp"

namespace kelvaro {
namespace test {

struct VisualUpdateScene {
    static constexpr int POSES = 10;

    odometry::Parameters parameters;
    std::unique_ptr<CameraRig> rig;
    std::vector<FilterPose> truth; // index 0 the newest (current) pose
    std::vector<Eigen::Vector3d> points;
    std::unique_ptr<odometry::TrackStore> store;
    std::unique_ptr<odometry::EKF> ekf;
    std::vector<tracker::Feature> tracks; // of the newest frame
    std::vector<std::size_t> candidates;
    double pixelNoise = 0.5;
    Eigen::Vector3d positionError = Eigen::Vector3d(0.06, -0.05, 0.04);
    Eigen::Vector3d rotationError = Eigen::Vector3d(0.01, -0.015, 0.02); // radians

    explicit VisualUpdateScene(bool stereo = false) {
        parameters.tracker.useStereo = stereo;
        // The tracks carry ten times the default visual noise: the gate is
        // set for that noise, not for the default one.
        parameters.odometry.outlierThreshold = 2.5;
        rig = std::make_unique<CameraRig>(stereo ? 2 : 1);
    }

    // Builds the trail, the tracks and the filter. Call after changing the settings.
    void build(unsigned seed = 11) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> gauss(0.0, 1.0);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        truth = trailPoses(POSES, 0.12);
        std::reverse(truth.begin(), truth.end());
        points.clear();
        for (int i = 0; i < 80; ++i) {
            points.push_back(Eigen::Vector3d(3.0 + 2.0 * (uniform(rng) + 1.0), 0.6 + 1.5 * uniform(rng),
                1.0 * uniform(rng)));
        }

        // Frames oldest to newest, prepared as the filter session does.
        store = std::make_unique<odometry::TrackStore>(parameters);
        const odometry::TrailFrames frames = rig->trailFrames();
        for (int s = POSES - 1; s >= 0; --s) {
            if (s < POSES - 1) store->insertFrame(POSES - s, 0.1 * (POSES - s), 0.1 * (POSES - s));
            tracks.clear();
            for (std::size_t id = 0; id < points.size(); ++id) {
                tracker::Feature f;
                f.id = static_cast<int>(id);
                bool seen = true;
                for (int r = 0; r < static_cast<int>(rig->frames.size()); ++r) {
                    Eigen::Vector2d pixel;
                    seen = seen && rig->pixelOf(truth[s], r, points[id], pixel);
                    pixel += pixelNoise * Eigen::Vector2d(gauss(rng), gauss(rng));
                    f.camera[r] = r;
                    f.status[r] = tracker::TrackStatus::TRACKED;
                    f.point[r] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
                }
                if (seen) tracks.push_back(f);
            }
            float focal = 0;
            odometry::prepareFrameTracks(*store, tracks, focal, candidates, frames, parameters, nullptr);
        }

        // The filter holds the true trail; its current pose is perturbed and uncertain.
        ekf = odometry::EKF::build(parameters);
        const odometry::EKFStateIndex &layout = ekf->stateIndex();
        Eigen::VectorXd mean = ekf->meanRef();
        Eigen::MatrixXd covariance = ekf->covarianceRef();
        const double c = parameters.odometry.noiseScale * parameters.odometry.noiseScale;
        covariance.setZero();
        covariance.diagonal().setConstant(1e-8 * c);
        for (int s = 1; s < POSES; ++s) {
            mean.segment<3>(layout.cam + 7 * (s - 1)) = truth[s].position;
            mean.segment<4>(layout.cam + 7 * (s - 1) + 3) = truth[s].orientation;
            covariance.diagonal().segment<3>(layout.cam + 7 * (s - 1)).setConstant(1e-6 * c);
            covariance.diagonal().segment<4>(layout.cam + 7 * (s - 1) + 3).setConstant(1e-6 * c);
        }
        mean.segment<3>(layout.pos) = truth[0].position + positionError;
        mean.segment<4>(layout.ori) = rotated(truth[0].orientation, rotationError);
        covariance.diagonal().segment<3>(layout.pos).setConstant(0.01 * c);
        covariance.diagonal().segment<4>(layout.ori).setConstant(1e-3 * c);
        ekf->setMean(mean);
        ekf->setCovariance(covariance);
    }

    static Eigen::Vector4d rotated(const Eigen::Vector4d &q, const Eigen::Vector3d &angles) {
        const Eigen::Quaterniond base(q(0), q(1), q(2), q(3));
        const Eigen::Quaterniond turn(Eigen::AngleAxisd(angles.norm(), angles.normalized()));
        const Eigen::Quaterniond result = turn * base;
        return Eigen::Vector4d(result.w(), result.x(), result.y(), result.z());
    }

    double positionErrorNorm() const { return (ekf->position() - truth[0].position).norm(); }
    double orientationErrorAngle() const {
        const Eigen::Vector4d q = ekf->orientation();
        const Eigen::Quaterniond a(q(0), q(1), q(2), q(3));
        const Eigen::Quaterniond b(truth[0].orientation(0), truth[0].orientation(1), truth[0].orientation(2),
            truth[0].orientation(3));
        return a.normalized().angularDistance(b);
    }

    void runUpdate(odometry::VisualUpdate &update, std::vector<odometry::VisualUpdateTrackResult> &results,
        odometry::VisualUpdateCounters &counters, bool isUpdateFrame = true, bool tracking = true)
    {
        counters = odometry::VisualUpdateCounters();
        update.update(*ekf, *store, rig->trailFrames(), tracks, {}, {}, results, isUpdateFrame, tracking,
            std::nullopt, candidates, counters, nullptr);
    }
};

} // namespace test
} // namespace kelvaro

#endif
