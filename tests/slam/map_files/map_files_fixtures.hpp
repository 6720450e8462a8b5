/*
 * Builds one deterministic map, turns it into bytes and checks what comes back after a load. A
 * test takes a map from richMap, saves it by path or through binaryOf, loads the result into an
 * empty map and hands both to expectLoadedEqual, the original first, because just that side has
 * its camera ids converted. Values are chosen so that a swapped, shifted or defaulted field shows
 * up in the comparison, and the fields a file leaves out are filled too, so that finding them
 * empty after the load means something.
 */
#ifndef KELVARO_TESTS_MAP_FILES_MAP_FILES_FIXTURES_HPP
#define KELVARO_TESTS_MAP_FILES_MAP_FILES_FIXTURES_HPP

// Maps for the map file tests: the rendered room's map with everything a map
// file stores added (descriptors, a pinhole camera, loop closures, clouds with
// colours and normals, priors of every kind, a VIO-factor link) and what it
// does not store (velocities, motion, features, a landmark, the aligned
// flag); a comparison of every stored field; and small file builders.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"
#include "slam/map_files/map_file.hpp"
#include "support/synthetic_map.hpp"
#include "util/point_cloud.hpp"

namespace kelvaro {
namespace map_files_test {

// Length of each descriptor richMap adds. The load tests spell out the same 32 in their session
// requirements and in an expected error text, so change them together.
constexpr std::uint64_t kDescriptorBytes = 32;

// Deterministic descriptor bytes of map point m, entry e.
inline std::vector<std::uint8_t> descriptorBytes(std::int32_t m, int e) {
    std::vector<std::uint8_t> bytes(kDescriptorBytes);
    // The cast keeps the value modulo 256: m = 10, e = 1, i = 2 gives 310 + 7 + 26 = 343, stored
    // as 87. The two entries of one point differ in each byte, so exchanged rows are noticed.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(m * 31 + e * 7 + i * 13);
    return bytes;
}

// Normals and colours are either left empty or filled in step with the points. The offset moves x
// alone. Zero points give a cloud that exists but is empty, which expectLoadedEqual treats like no
// cloud.
inline std::shared_ptr<util::PointCloud> cloudOf(int points, bool colors, bool normals, float offset) {
    auto cloud = std::make_shared<util::PointCloud>();
    for (int i = 0; i < points; ++i) {
        cloud->points.emplace_back(offset + 0.01f * i, -0.5f + 0.02f * i, 1.5f + 0.001f * i);
        if (normals) cloud->normals.push_back(Eigen::Vector3f(0.1f * (i % 3), 1.0f, 0.2f).normalized());
        if (colors) {
            // Bytes wrap for large clouds (blue at i = 24 is 264, stored as 8). With the default
            // 20 points nothing wraps: the last colour is (95, 236, 209).
            const std::uint8_t rgb[3] = {std::uint8_t(i * 5), std::uint8_t(255 - i), std::uint8_t(i * 11)};
            cloud->colors.addRgb(rgb);
        }
    }
    return cloud;
}

struct RichMapSettings {
    int keyFrames = 12;
    int gridColumns = 4;
    int gridRows = 3;
    // With 12 keyframes, those at positions 0, 5 and 10 get no cloud, so 9 clouds of 20 points
    // make the 180 points that the save-by-path test looks for in its PLY and PCD files.
    int cloudPoints = 20; // per keyframe that has a cloud
};

// The rendered room's stereo map plus every kind of record the file keeps.
inline std::unique_ptr<slam::Map> richMap(const RichMapSettings &s = RichMapSettings()) {
    test::SyntheticMapSettings settings;
    settings.keyFrames = s.keyFrames;
    settings.gridColumns = s.gridColumns;
    settings.gridRows = s.gridRows;
    settings.stereoBaseline = 0.1;
    std::unique_ptr<slam::Map> map = test::renderedMap(settings);

    // Descriptors: two entries per map point (the second only on even ids),
    // with depth measured on every third observation.
    for (const auto &point : map->mapPoints()) {
        const std::int32_t m = point.first;
        for (int e = 0; e < (m % 2 == 0 ? 2 : 1); ++e) {
            slam::KeyPointRecord keyPoint;
            // Both directions have unit length: entry 0 is (0.6, 0, 0.8), entry 1 is (0.6, -0.8,
            // 0), and 0.36 + 0.64 = 1.
            keyPoint.direction[0] = 0.6f;
            keyPoint.direction[1] = -0.8f * e;
            keyPoint.direction[2] = 0.8f * (1 - e);
            keyPoint.size = 7.0f; // not stored
            // Quarters are exact in a float for ids of this size, so the comparison after loading
            // can demand equality.
            keyPoint.logDistanceRatio = 0.25f * m;
            const std::vector<std::uint8_t> bytes = descriptorBytes(m, e);
            map->addDescriptor(m, keyPoint, bytes.data(), bytes.size());
        }
    }
    // The id lies below 1000000, so this camera is expected as 1000003 after a load.
    slam::Camera &pinhole = map->addCamera(3);
    // Eigen takes the quaternion as w, x, y, z. These four have a squared norm of 0.95, hence the
    // normalisation before they serve as a rotation.
    pinhole.pose = util::SE3(Eigen::Vector3d(0.05, -0.02, 0.01), Eigen::Quaterniond(0.9, 0.1, -0.3, 0.2).normalized());
    // Each value is a sum of a few powers of two, so it has an exact binary form and can be
    // compared without a tolerance.
    const double intrinsics[4] = {410.5, 409.25, 320.125, 201.0625};
    // The model is required: saving a map with a camera that lacks one fails.
    pinhole.model = slam::Camera::Model::create(1, intrinsics, 4);

    // Position in the iteration, not the keyframe id, picks the cloud's shape. The first cloud met
    // is therefore a plain one, on which the CSV test relies for its "x,y,z" header.
    int index = 0;
    for (auto &entry : map->keyFrames()) {
        const std::int32_t k = entry.first;
        slam::KeyFrame &keyFrame = entry.second;
        // Odometry poses differ from map poses, as after optimisation.
        keyFrame.vioPose.translation() += Eigen::Vector3d(0.01 * k, -0.02, 0.003);
        for (slam::KeyFrameObservation &observation : map->observationsOf(k)) {
            // The two remainders are independent, so all four combinations can occur: id 12 is
            // measured with depth -1, id 3 measured with its own depth, id 4 unmeasured with -1,
            // id 5 unmeasured with its own depth.
            observation.depthMeasured = observation.mapPointId % 3 == 0;
            if (observation.mapPointId % 4 == 0) observation.depth = -1.0f;
        }
        // Clouds of every shape: none, plain, coloured, with normals, both.
        switch (index % 5) {
        case 0: break;
        case 1: keyFrame.pointCloud = cloudOf(s.cloudPoints, false, false, 0.1f * k); break;
        case 2: keyFrame.pointCloud = cloudOf(s.cloudPoints, true, false, 0.1f * k); break;
        case 3: keyFrame.pointCloud = cloudOf(s.cloudPoints, false, true, 0.1f * k); break;
        default: keyFrame.pointCloud = cloudOf(s.cloudPoints, true, true, 0.1f * k); break;
        }
        // The bound keeps the lower target at 1 or above: keyframe 6 closes to 1 and 3. Both
        // targets have to be in the map, as a load refuses a closure to a keyframe the map does
        // not hold.
        if (k > 5) {
            for (std::int32_t to : {k - 5, k - 3}) {
                slam::LoopClosure &loop = map->addLoopClosure(k, to);
                loop.relativePose = util::SE3(Eigen::Vector3d(0.1, 0.2 * to, -0.3),
                    Eigen::Quaterniond(Eigen::AngleAxisd(0.01 * to, Eigen::Vector3d::UnitY())));
                // Halves are exact in a float, and the target id tells the two closures apart:
                // target 3 gets 3, 3.5, 4 and so on.
                for (std::size_t i = 0; i < loop.statistics.size(); ++i) loop.statistics[i] = 0.5f * i + to;
                loop.weight = 0.25; // not stored
            }
        }
        // The conditions overlap, so some keyframes carry two priors (9 gets kinds 1 and 3, 12
        // gets kinds 1 and 2, 1 gets kinds 3 and 4) and others, such as 2 and 10, none.
        if (k % 3 == 0) {
            slam::AbsolutePoseSample sample;
            sample.time = keyFrame.time + 0.001;
            sample.position = Eigen::Vector3d(k, -k, 0.5 * k);
            sample.positionCovariance = Eigen::Matrix3d::Identity() * 0.01 * k;
            // Just one of the two mirrored cells is set, so a matrix written transposed or as a
            // triangle would not compare equal. The same holds for the orientation covariance
            // below.
            sample.positionCovariance(0, 1) = 0.001;
            sample.hasOrientation = k % 2 == 0;
            // Filled in even when hasOrientation is false, as for keyframes 3 and 9: the
            // comparison expects the orientation back whatever the flag says.
            sample.orientation = Eigen::Quaterniond(0.8, 0.2, 0.1, -0.3).normalized();
            sample.orientationCovariance = Eigen::Matrix3d::Identity() * 0.02;
            sample.orientationCovariance(2, 0) = -0.004;
            map->addPrior(k) = slam::makeKeyFramePriorKind1(sample);
        }
        if (k % 4 == 0) map->addPrior(k) = slam::makeKeyFramePriorKind2();
        if (k % 2 == 1) map->addPrior(k) = slam::makeKeyFramePriorKind3();
        if (k == 1) map->addPrior(k) = slam::makeKeyFramePriorKind4();
        map->addMotion(k);
        map->addFeatures(k);
        ++index;
    }
    // A link of the VIO-factor kind comes back as a relative-pose link with
    // the same pose and statistics.
    if (map->keyFrameCount() > 3 && map->hasLink(2, 3)) {
        slam::KeyFrameLink &link = map->link(2, 3);
        link.kind = slam::KeyFrameLink::Kind::VioFactor;
        link.relativePose.translation() += Eigen::Vector3d(0.001, 0, 0);
        // Starts at -4.5 and rises by 1, so negative values are covered, again in exact halves.
        for (std::size_t i = 0; i < link.statistics.size(); ++i) link.statistics[i] = float(i) - 4.5f;
    }
    map->addLandmark(5);
    map->setAligned(true);
    return map;
}

// A failed write is recorded as a test failure, but the bytes written so far are still returned; a
// fatal ASSERT cannot be used in a function that returns a value.
inline std::string binaryOf(const slam::Map &map, bool withPointClouds = true) {
    std::ostringstream out(std::ios::binary);
    EXPECT_TRUE(slam::writeBinaryMap(map, out, withPointClouds));
    return out.str();
}

// A file that does not exist gives an empty string, not a failure. The buffer iterator keeps
// whitespace bytes, which a formatted read would skip.
inline std::string readFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncation lets a test reuse one path for files of different lengths without an old tail
// remaining. The stream closes on return, so the file can be loaded straight away.
inline void writeFileBytes(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void expectSamePose(const util::SE3 &a, const util::SE3 &b, const std::string &what) {
    // isApprox is relative to the vectors' lengths and fails near zero: 0 against 1e-13 is
    // rejected by it but accepted by the absolute check.
    EXPECT_TRUE(a.translation().isApprox(b.translation(), 1e-12) || (a.translation() - b.translation()).norm() < 1e-12)
        << what;
    // Compared as matrices because q and -q are the same rotation.
    EXPECT_LT((a.rotationMatrix() - b.rotationMatrix()).norm(), 1e-12) << what;
}

// 3 becomes 1000003, and 1000003 stays as it is, so for ids from 0 up a second save and load
// changes nothing more.
inline std::int32_t raisedCameraId(std::int32_t id) { return id < 1000000 ? id + 1000000 : id; }

// Every field the file stores, `loaded` being `original` after a save and a
// load (camera ids raised, links of kind 1, loop weights 1, sizes 0).
inline void expectLoadedEqual(const slam::Map &original, const slam::Map &loaded) {
    ASSERT_EQ(original.mapPointCount(), loaded.mapPointCount());
    EXPECT_EQ(original.descriptorLength(), loaded.descriptorLength());
    for (const auto &point : original.mapPoints()) {
        ASSERT_TRUE(loaded.hasMapPoint(point.first));
        EXPECT_EQ(point.second.position, loaded.mapPoint(point.first).position);
        // Copied into vectors to be counted and indexed; entries must come back in their original
        // order.
        std::vector<slam::DescriptorObservationView> a, b;
        for (const auto &view : original.descriptors(point.first)) a.push_back(view);
        for (const auto &view : loaded.descriptors(point.first)) b.push_back(view);
        ASSERT_EQ(a.size(), b.size()) << "map point " << point.first;
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(0, std::memcmp(a[i].data(), b[i].data(), original.descriptorLength()));
            for (int c = 0; c < 3; ++c) EXPECT_EQ(a[i].keyPoint.direction[c], b[i].keyPoint.direction[c]);
            EXPECT_EQ(a[i].keyPoint.logDistanceRatio, b[i].keyPoint.logDistanceRatio);
            EXPECT_EQ(0.0f, b[i].keyPoint.size);
        }
    }

    ASSERT_EQ(original.cameraCount(), loaded.cameraCount());
    for (const auto &entry : original.cameras()) {
        const std::int32_t id = raisedCameraId(entry.first);
        ASSERT_TRUE(loaded.hasCamera(id)) << id;
        const slam::Camera &camera = loaded.camera(id);
        // The id inside the camera has to follow its raised key in the map.
        EXPECT_EQ(static_cast<std::uint32_t>(id), camera.id);
        expectSamePose(entry.second.pose, camera.pose, "camera pose");
        ASSERT_TRUE(camera.model);
        EXPECT_EQ(entry.second.model->type(), camera.model->type());
        ASSERT_EQ(entry.second.model->parameterCount(), camera.model->parameterCount());
        for (int p = 0; p < camera.model->parameterCount(); ++p) {
            EXPECT_EQ(entry.second.model->parameters()[p], camera.model->parameters()[p]);
        }
    }

    ASSERT_EQ(original.keyFrameCount(), loaded.keyFrameCount());
    for (const auto &entry : original.keyFrames()) {
        const std::int32_t k = entry.first;
        const slam::KeyFrame &a = entry.second;
        const slam::KeyFrame &b = loaded.keyFrame(k, false);
        SCOPED_TRACE("keyframe " + std::to_string(k));
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(a.time, b.time);
        expectSamePose(a.pose, b.pose, "map pose");
        expectSamePose(a.vioPose, b.vioPose, "odometry pose");
        // The pointers lead into two different maps, so just their nullness and the ids behind
        // them can be compared. Links are checked between a keyframe and its predecessor.
        ASSERT_EQ(a.previous == nullptr, b.previous == nullptr);
        if (a.previous != nullptr) {
            EXPECT_EQ(a.previous->id, b.previous->id);
            const std::int32_t p = static_cast<std::int32_t>(a.previous->id);
            ASSERT_EQ(original.hasLink(p, k), loaded.hasLink(p, k));
            if (original.hasLink(p, k)) {
                EXPECT_EQ(slam::KeyFrameLink::Kind::RelativePose, loaded.link(p, k).kind);
                expectSamePose(original.link(p, k).relativePose, loaded.link(p, k).relativePose, "link");
                EXPECT_EQ(original.link(p, k).statistics, loaded.link(p, k).statistics);
            }
        }
        ASSERT_EQ(original.observedMapPointIds(k), loaded.observedMapPointIds(k));
        for (std::int32_t m : original.observedMapPointIds(k)) {
            const slam::KeyFrameObservation &oa = original.observation(k, m);
            const slam::KeyFrameObservation &ob = loaded.observation(k, m);
            EXPECT_EQ(oa.mapPointId, ob.mapPointId);
            EXPECT_EQ(oa.depth, ob.depth);
            EXPECT_EQ(oa.depthMeasured, ob.depthMeasured);
            ASSERT_EQ(oa.pixels.size(), ob.pixels.size());
            for (std::size_t i = 0; i < oa.pixels.size(); ++i) {
                // Observations name cameras by id, so these must be raised exactly as the cameras
                // were, or they would point at cameras the loaded map lacks.
                EXPECT_EQ(raisedCameraId(oa.pixels[i].cameraId), ob.pixels[i].cameraId);
                EXPECT_EQ(oa.pixels[i].x, ob.pixels[i].x);
                EXPECT_EQ(oa.pixels[i].y, ob.pixels[i].y);
            }
        }
        const auto loopsA = original.loopClosuresFrom(k);
        const auto loopsB = loaded.loopClosuresFrom(k);
        ASSERT_EQ(loopsA.size(), loopsB.size());
        // The two ranges are walked in step, which the size check above makes possible and which
        // expects the same order of targets.
        auto lb = loopsB.begin();
        for (auto la = loopsA.begin(); la != loopsA.end(); ++la, ++lb) {
            EXPECT_EQ(la->first, lb->first);
            EXPECT_EQ(k, lb->second.from);
            EXPECT_EQ(la->first, lb->second.to);
            expectSamePose(la->second.relativePose, lb->second.relativePose, "loop closure");
            EXPECT_EQ(la->second.statistics, lb->second.statistics);
            EXPECT_EQ(1.0, lb->second.weight);
        }
        // A missing cloud and an empty one count as the same.
        const bool hasCloud = a.pointCloud && !a.pointCloud->points.empty();
        ASSERT_EQ(hasCloud, b.pointCloud && !b.pointCloud->points.empty());
        if (hasCloud) {
            EXPECT_EQ(a.pointCloud->points, b.pointCloud->points);
            EXPECT_EQ(a.pointCloud->normals, b.pointCloud->normals);
            EXPECT_EQ(a.pointCloud->colors.data, b.pointCloud->colors.data);
            EXPECT_EQ(a.pointCloud->colors.empty() ? 0 : 3, b.pointCloud->colors.channels);
        }
        const std::vector<slam::KeyFramePrior> &pa = original.priors(k);
        const std::vector<slam::KeyFramePrior> &pb = loaded.priors(k);
        ASSERT_EQ(pa.size(), pb.size());
        // The file keeps one prior of each kind, in the order 1, 3, 2, 4.
        for (slam::KeyFramePrior::Kind kind : {slam::KeyFramePrior::Kind::AbsolutePose,
                 slam::KeyFramePrior::Kind::VioPose, slam::KeyFramePrior::Kind::VelocityAndBiases,
                 slam::KeyFramePrior::Kind::Anchor}) {
            const slam::KeyFramePrior *x = nullptr;
            const slam::KeyFramePrior *y = nullptr;
            for (const auto &prior : pa) if (prior.kind == kind && !x) x = &prior;
            for (const auto &prior : pb) if (prior.kind == kind && !y) y = &prior;
            ASSERT_EQ(x == nullptr, y == nullptr);
            // For the other kinds presence is all that is compared. The null test also guards the
            // dereferences below.
            if (x == nullptr || kind != slam::KeyFramePrior::Kind::AbsolutePose) continue;
            EXPECT_EQ(x->time, y->time);
            EXPECT_EQ(x->position, y->position);
            EXPECT_EQ(x->positionCovariance, y->positionCovariance);
            EXPECT_EQ(x->hasOrientation, y->hasOrientation);
            // Coefficients must match exactly, sign included, which is stricter than
            // expectSamePose.
            EXPECT_EQ(x->orientation.coeffs(), y->orientation.coeffs());
            EXPECT_EQ(x->orientationCovariance, y->orientationCovariance);
        }
        EXPECT_FALSE(loaded.hasMotion(k));
        EXPECT_FALSE(loaded.hasFeatures(k));
    }
    EXPECT_EQ(0u, loaded.velocityAndBiasesCount());
    EXPECT_EQ(0u, loaded.landmarkCount());
    EXPECT_FALSE(loaded.hasDensePrior());
    EXPECT_FALSE(loaded.isAligned());
}

} // namespace map_files_test
} // namespace kelvaro

#endif
