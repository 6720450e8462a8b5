/*
 * Builds a SLAM map from known geometry, so that its poses, points, links and sightings agree up
 * to the noise and drift asked for. A first pass walks the trajectory and makes each keyframe, its
 * link to the previous one and the new points its pixel grid hits on the walls. A second pass adds
 * the observations, using the views and point creators recorded by the first to undo the drift.
 * Random draws come from seeded generators, and a finished map can then be knocked off its
 * solution to give an optimiser work.
 */
#include "support/synthetic_map.hpp"

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "aft/imu_preintegrator.hpp"
#include "aft/noise_parameters.hpp"
#include "slam/map/camera_model.hpp"
#include "util/error.hpp"
#include "support/room_scene.hpp"
#include "support/trajectory.hpp"

namespace kelvaro {
namespace test {

// The texture number alone seeds the clean bytes, so equal textures give equal descriptors before
// noise. Bit positions are drawn with replacement, and a bit drawn twice returns to its old value,
// so noiseBits is the most that can differ. Bit 77, for example, is bit 5 of byte 9.
std::array<std::uint8_t, 32> textureDescriptor(int texture, int noiseBits, unsigned noiseSeed) {
    std::mt19937 random(static_cast<unsigned>(texture) * 7919u + 13u);
    std::array<std::uint8_t, 32> d;
    for (std::uint8_t &byte : d) byte = static_cast<std::uint8_t>(random() & 0xff);
    std::mt19937 noise(noiseSeed);
    for (int i = 0; i < noiseBits; ++i) {
        const unsigned bit = noise() % 256;
        d[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    }
    return d;
}

// The interval and loop period keep their defaults, and 12 s / 0.25 s gives the 48 keyframes a
// turn; changing either default moves the revisits.
SyntheticMapSettings loopMapSettings(int keyFrames, int gridColumns, int gridRows) {
    SyntheticMapSettings settings;
    settings.loop = true;
    settings.keyFrames = keyFrames;
    settings.gridColumns = gridColumns;
    settings.gridRows = gridRows;
    settings.observationWindow = 4;
    settings.descriptorNoiseBits = 10;
    settings.velocities = false;
    settings.linkInformation = 1e3f;
    return settings;
}

std::unique_ptr<slam::Map> renderedMap(const SyntheticMapSettings &settings) {
    const RoomScene room;
    const Eigen::Vector3d centre = 0.5 * (room.settings().minCorner + room.settings().maxCorner);
    const SmoothTrajectory trajectory = settings.loop
        ? SmoothTrajectory::loop(centre, settings.loopRadius, settings.loopPeriod)
        : SmoothTrajectory::handheld(centre);
    // Zero still means descriptors, only without flipped bits; a negative count means none.
    const bool withDescriptors = settings.descriptorNoiseBits >= 0;
    const int keyFramesPerTurn =
        settings.loop ? static_cast<int>(std::lround(settings.loopPeriod / settings.interval)) : 0;
    // The number of keyframes after which textures repeat. It stays 0 off a loop, which gives each
    // point a texture of its own below.
    const int texturePeriod =
        settings.loop && settings.textureRepeatKeyFrames > 0 ? settings.textureRepeatKeyFrames : keyFramesPerTurn;
    const int cells = settings.gridColumns * settings.gridRows;
    const Eigen::Matrix4d imuToCamera = imuToCameraTransform();
    const Eigen::Matrix3d cameraFromImu = imuToCamera.topLeftCorner<3, 3>();
    // The camera centre c solves R c + t = 0 in the IMU frame, hence -R^T t.
    const Eigen::Vector3d cameraInImu = -cameraFromImu.transpose() * imuToCamera.topRightCorner<3, 1>();
    const PinholeIntrinsics &k = settings.intrinsics;

    auto map = slam::Map::create();
    // Focal lengths 1 and principal point 0, so that projecting gives the normalised coordinates
    // the observations store.
    const double unitPinhole[4] = {1, 1, 0, 0};
    map->addCamera(0).model =
        withDescriptors ? slam::Camera::Model::create(1, unitPinhole, 4) : slam::Camera::Model::create(0, nullptr, 0);
    // Camera 1 sees points of the keyframe (camera 0) frame shifted by -b in x.
    const Eigen::Vector3d toSecondCamera(-settings.stereoBaseline, 0, 0);
    if (settings.stereoBaseline > 0) {
        slam::Camera &second = map->addCamera(1);
        second.pose = util::SE3(toSecondCamera, Eigen::Quaterniond::Identity());
        second.model = slam::Camera::Model::create(0, nullptr, 0);
    }
    // The IMU samples of the whole walk and the integrator of the links.
    KELVARO_ASSERT(!settings.imuLinks || settings.imuParameters != nullptr, 95033);
    std::vector<ImuSample, Eigen::aligned_allocator<ImuSample>> imuSamples;
    std::unique_ptr<aft::ImuPreIntegrator> integrator;
    if (settings.imuLinks) {
        const util::SE3 imuToCameraPose(
            imuToCamera.topRightCorner<3, 1>(), Eigen::Quaterniond(Eigen::Matrix3d(cameraFromImu)));
        map->camera(0).pose = imuToCameraPose;
        if (settings.stereoBaseline > 0) {
            // The right-hand factor applies first: IMU to camera 0, then camera 0 to camera 1.
            map->camera(1).pose = util::SE3(toSecondCamera, Eigen::Quaterniond::Identity()) * imuToCameraPose;
        }
        // Runs one interval past the last keyframe, because states and links index samples up to
        // that keyframe's time. Ten keyframes at 0.25 s end at 2.5 s, and the samples are asked
        // for up to 2.75 s.
        imuSamples = generateImu(trajectory, settings.imuRate, (settings.keyFrames + 1) * settings.interval,
            settings.imuNoise, settings.imuSeed, settings.imuParameters->odometry.gravityMagnitude);
        integrator = aft::ImuPreIntegrator::create(slam::NoiseParameters(*settings.imuParameters));
    }
    // Takes sample i to lie at i / imuRate. Rounding rather than truncating keeps a product such
    // as 49.9999 from picking the sample before.
    const auto sampleIndex = [&](double t) { return static_cast<std::size_t>(std::lround(t * settings.imuRate)); };
    // Fills the state in the order velocity, gyroscope bias, accelerometer bias, three entries
    // each; the biases are those of the generated sample at the state's time.
    const auto imuStateOf = [&](const TrajectoryState &state) {
        const ImuSample &sample = imuSamples[sampleIndex(state.time)];
        aft::VelocityBias vb{};
        for (int i = 0; i < 3; ++i) {
            vb[static_cast<std::size_t>(i)] = state.velocity[i];
            vb[static_cast<std::size_t>(3 + i)] = sample.gyroscopeBias[i];
            vb[static_cast<std::size_t>(6 + i)] = sample.accelerometerBias[i];
        }
        return vb;
    };
    std::mt19937 random(settings.seed);
    // Observations are in normalised coordinates, so the pixel deviation is divided by the focal
    // length: 1 pixel at focal length 400 is 0.0025. A normal distribution needs a positive
    // deviation, so 1.0 stands in when noise is off, and noisy() then draws nothing.
    std::normal_distribution<double> noise(0.0, settings.pixelNoise > 0 ? settings.pixelNoise / k.focalLength : 1.0);
    const auto noisy = [&](double value) {
        return static_cast<float>(settings.pixelNoise > 0 ? value + noise(random) : value);
    };
    const auto insideImage = [&](const Eigen::Vector3d &inCamera) {
        // Rejects points behind or almost at the camera before the division by z.
        if (inCamera.z() < 0.1) return false;
        const double u = k.focalLength * inCamera.x() / inCamera.z() + k.principalPointX;
        const double v = k.focalLength * inCamera.y() / inCamera.z() + k.principalPointY;
        return u >= 0 && v >= 0 && u <= k.width - 1 && v <= k.height - 1;
    };
    // What the observation pass needs to know of each keyframe; the pose is the true one, and the
    // drift is kept apart.
    struct View {
        Eigen::Matrix3d cameraToWorld;
        Eigen::Vector3d cameraCentre;
        std::int32_t pointsBefore; // first id of the points made after it
        util::SE3 drift;           // world to drifted map
    };
    std::vector<View, Eigen::aligned_allocator<View>> views;
    // Entry 0 is filler, since point ids start at 1.
    std::vector<std::int32_t> creator(1, 0); // by point id
    std::int32_t nextPoint = 1;
    double path = 0;
    Eigen::Vector3d start = Eigen::Vector3d::Zero();
    // Keyframe `id` stands at id * interval, so the first is one interval into the walk, not at
    // time 0.
    for (std::int32_t id = 1; id <= settings.keyFrames; ++id) {
        const TrajectoryState state = trajectory.at(id * settings.interval);
        const Eigen::Matrix3d cameraToWorld = state.imuToWorld * cameraFromImu.transpose();
        const Eigen::Vector3d cameraCentre = state.position + state.imuToWorld * cameraInImu;
        if (id == 1) start = cameraCentre;
        // views.back() is still the previous keyframe here, as this one is pushed at the end of
        // the loop. The path is measured between true centres, so drift does not feed on itself.
        if (id > 1) path += (cameraCentre - views.back().cameraCentre).norm();
        // x -> R (x - start) + start + shift
        const Eigen::Quaterniond turn(
            Eigen::AngleAxisd(settings.headingDriftPerMetre * path * M_PI / 180.0, Eigen::Vector3d::UnitZ()));
        const util::SE3 drift(
            start - turn * start + Eigen::Vector3d(settings.driftPerMetre * path, 0, 0), turn);
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.frameNumber = id;
        keyFrame.time = state.time;
        keyFrame.pose = (drift * util::SE3(cameraCentre, Eigen::Quaterniond(cameraToWorld))).normalized();
        if (settings.imuLinks) {
            // Replaces the camera pose set above: with IMU links the reference frame is the IMU's.
            keyFrame.pose = (drift * util::SE3(state.position, Eigen::Quaterniond(state.imuToWorld))).normalized();
        }
        keyFrame.vioPose = keyFrame.pose;
        if (settings.velocities) map->addVelocityAndBiases(id).velocity() = turn * state.velocity;
        if (settings.imuLinks) map->addVelocityAndBiases(id).values = imuStateOf(state);
        if (settings.imuLinks && id > 1) {
            map->setPreviousKeyFrame(id, id - 1);
            const TrajectoryState start = trajectory.at((id - 1) * settings.interval);
            aft::ImuPose startPose;
            const Eigen::Quaterniond startOrientation(start.imuToWorld);
            for (int i = 0; i < 3; ++i) startPose.position[static_cast<std::size_t>(i)] = start.position[i];
            startPose.orientation = {startOrientation.x(), startOrientation.y(), startOrientation.z(), startOrientation.w()};
            // Restarting at the previous keyframe makes each factor cover its own interval only.
            // At 0.25 s and 200 Hz that is 50 steps of 5 ms.
            integrator->reset(startPose, imuStateOf(start));
            // Each step takes the mean of the samples at its ends, so that
            // the integration error stays far below the sensor noise.
            for (std::size_t k = sampleIndex(start.time); k < sampleIndex(state.time); ++k) {
                aft::ImuSample sample;
                const Eigen::Vector3d gyroscope = 0.5 * (imuSamples[k].gyroscope + imuSamples[k + 1].gyroscope);
                const Eigen::Vector3d accelerometer =
                    0.5 * (imuSamples[k].accelerometer + imuSamples[k + 1].accelerometer);
                for (int i = 0; i < 3; ++i) {
                    sample.angularVelocity[static_cast<std::size_t>(i)] = static_cast<float>(gyroscope[i]);
                    sample.specificForce[static_cast<std::size_t>(i)] = static_cast<float>(accelerometer[i]);
                }
                integrator->propagate(1.0 / settings.imuRate, sample);
            }
            slam::KeyFrameLink link;
            link.kind = slam::KeyFrameLink::Kind::RecoveredImuFactor;
            // The checked expression also produces the factor, so the call has to run before the
            // link is handed to the map.
            KELVARO_ASSERT(integrator->evaluateFactor(link.recoveredImuFactor), 95034);
            slam::swapKeyFrameLink(link, map->addLink(id - 1, id));
        } else if (id > 1) {
            const slam::KeyFrame &previous = map->keyFrame(id - 1, false);
            map->setPreviousKeyFrame(id, id - 1);
            slam::LinkStatistics statistics{};
            // The statistics hold two 3x3 blocks one after the other. With positive information, 4
            // * i hits the first diagonal (0, 4, 8) and 9 + 4 * i the second (9, 13, 17), and the
            // rest stays zero.
            statistics.fill(settings.linkInformation > 0 ? 0.0f : 1e-4f);
            for (int i = 0; settings.linkInformation > 0 && i < 3; ++i) {
                statistics[static_cast<std::size_t>(4 * i)] = settings.linkInformation;
                statistics[static_cast<std::size_t>(9 + 4 * i)] = settings.linkInformation;
            }
            // Takes previous-keyframe coordinates into this keyframe's. Both poses already carry
            // drift, so the link agrees exactly with the map as built and does not reveal the
            // drift.
            slam::KeyFrameLink link =
                slam::makeKeyFrameLinkKind1(keyFrame.pose.inverse() * previous.pose, statistics);
            slam::swapKeyFrameLink(link, map->addLink(id - 1, id));
        }

        // New points on a grid of this keyframe's pixels.
        for (int row = 0; row < settings.gridRows; ++row) {
            for (int column = 0; column < settings.gridColumns; ++column) {
                // Aims at the middle of the grid cell: with 8 columns on a 640 pixel wide image,
                // column 0 looks through u = 40.
                const double u = (column + 0.5) * k.width / settings.gridColumns;
                const double v = (row + 0.5) * k.height / settings.gridRows;
                // The ray has z = 1 and is not normalised, so t below scales this vector and is
                // not a distance in metres.
                const Eigen::Vector3d ray((u - k.principalPointX) / k.focalLength,
                    (v - k.principalPointY) / k.focalLength, 1.0);
                double t = 0;
                int face = 0;
                // A ray that hits nothing uses up no id, so ids stay consecutive and `creator` can
                // be indexed by them.
                if (!room.intersect(cameraCentre, cameraToWorld * ray, t, face)) continue;
                const Eigen::Vector3d position = cameraCentre + t * (cameraToWorld * ray);
                const std::int32_t point = nextPoint++;
                map->addMapPoint(point).position = drift.transformPoint(position);
                creator.push_back(id);
                if (!withDescriptors) continue;
                const int cell = row * settings.gridColumns + column;
                // Numbers textures by keyframe within the period and by cell. With 48 keyframes
                // and 108 cells, cell 5 of keyframe 2 gets 1 * 108 + 5 + 1 = 114, and so does cell
                // 5 of keyframe 50.
                const int texture = texturePeriod > 0 ? ((id - 1) % texturePeriod) * cells + cell + 1 : point;
                slam::KeyPointRecord record;
                // Turned with the drift, so that the viewing direction matches the drifted point
                // and pose in the map.
                const Eigen::Vector3f direction = (turn * (position - cameraCentre).normalized()).cast<float>();
                for (int i = 0; i < 3; ++i) record.direction[i] = direction[i];
                // The noise seed differs from point to point, so points sharing a texture get
                // similar descriptors, not identical ones.
                const auto d =
                    textureDescriptor(texture, settings.descriptorNoiseBits, settings.seed * 100003u + point);
                map->addDescriptor(point, record, d.data(), d.size());
            }
        }
        // Pushed after the points are made, so pointsBefore takes in this keyframe's own points.
        views.push_back({cameraToWorld, cameraCentre, nextPoint, drift});
    }

    // Each keyframe observes every point inside its image (made by then,
    // unless later points are observed too).
    for (std::int32_t id = 1; id <= settings.keyFrames; ++id) {
        const View &view = views[static_cast<std::size_t>(id - 1)];
        for (const auto &entry : map->mapPoints()) {
            // Stopping here instead of skipping relies on mapPoints() being walked in ascending
            // id.
            if (!settings.observeLaterPoints && entry.first >= view.pointsBefore) break;
            const std::int32_t made = creator[static_cast<std::size_t>(entry.first)];
            // With a window of 4, keyframe 10 keeps the points made by 7 to 10 and skips those
            // made by 6 or earlier.
            if (settings.observationWindow > 0 && made <= id - settings.observationWindow) continue;
            // Sightings are of the true point.
            const Eigen::Vector3d truePosition =
                views[static_cast<std::size_t>(made - 1)].drift.inverse().transformPoint(entry.second.position);
            const Eigen::Vector3d inCamera = view.cameraToWorld.transpose() * (truePosition - view.cameraCentre);
            if (!insideImage(inCamera)) continue;
            slam::KeyFrameObservation &observation = map->addObservation(id, entry.first);
            // The distance from the camera centre, not the z coordinate.
            observation.depth = static_cast<float>(inCamera.norm());
            // A braced list is evaluated left to right, so x takes its noise draw before y and a
            // seed repeats the same map.
            observation.pixels.push_back({0, noisy(inCamera.x() / inCamera.z()), noisy(inCamera.y() / inCamera.z())});
            const Eigen::Vector3d inSecond = inCamera + toSecondCamera;
            // Reached only for points camera 0 sees, so no observation consists of camera 1 alone.
            // With a 0.1 m baseline, a point at z = 2 m shifts by -0.05 in normalised x.
            if (settings.stereoBaseline > 0 && insideImage(inSecond)) {
                observation.pixels.push_back({1, noisy(inSecond.x() / inSecond.z()), noisy(inSecond.y() / inSecond.z())});
            }
        }
    }
    return map;
}

// Changes only keyframe poses and point positions; links, observations and vioPose keep their
// values, and so still describe the map before the move.
void perturbMap(slam::Map &map, std::int32_t keep, double metres, double degrees, double pointMetres, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    const auto unit = [&]() {
        return Eigen::Vector3d(normal(random), normal(random), normal(random)).normalized();
    };
    for (auto &entry : map.keyFrames()) {
        // Skipped before any draw, so the choice of `keep` also changes which random moves the
        // keyframes after it get.
        if (entry.first == keep) continue;
        const Eigen::Vector3d shift = metres * unit();
        const Eigen::Quaterniond turn(Eigen::AngleAxisd(degrees * M_PI / 180.0, unit()));
        slam::KeyFrame &keyFrame = entry.second;
        // The turn acts on the orientation alone and the shift on the centre alone, so the centre
        // moves by exactly `metres` whatever the angle.
        keyFrame.pose = util::SE3(
            keyFrame.pose.translation() + shift, (turn * keyFrame.pose.quaternion()).normalized());
    }
    for (auto &entry : map.mapPoints()) entry.second.position += pointMetres * unit();
}

} // namespace test
} // namespace kelvaro
