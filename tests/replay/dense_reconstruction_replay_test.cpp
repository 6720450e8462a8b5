// A rendered RGB-D recording replayed with SLAM and dense reconstruction:
// the mesh file written at the end lies on the room's walls, the mapper
// outputs carry meshes, and what the user received is never changed by the
// reconstruction.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "kelvaro/mapping.hpp"
#include "kelvaro/replay.hpp"
#include "kelvaro/vio_output.hpp"
#include "replay_recordings.hpp"
#include "support/room_scene.hpp"

namespace kelvaro {
namespace dense_replay_test {

using Output = std::shared_ptr<const mapping::MapperOutput>;

// What a keyframe's frame set showed when it was delivered.
struct FrameSetPrint {
    const void *rgbFrame = nullptr;
    const void *rgbImage = nullptr;
    const void *depthImage = nullptr;
    const void *pointCloud = nullptr;
    bool operator==(const FrameSetPrint &o) const {
        return rgbFrame == o.rgbFrame && rgbImage == o.rgbImage && depthImage == o.depthImage && pointCloud == o.pointCloud;
    }
};

FrameSetPrint printOf(const mapping::KeyFrame &keyFrame) {
    FrameSetPrint print;
    const auto &set = keyFrame.frameSet;
    if (set && set->rgbFrame) {
        print.rgbFrame = set->rgbFrame.get();
        print.rgbImage = set->rgbFrame->image.get();
    }
    if (set && set->depthFrame) print.depthImage = set->depthFrame->image.get();
    print.pointCloud = keyFrame.pointCloud.get();
    return print;
}

// The vertices that faces use.
std::vector<Eigen::Vector3d> objFaceVertices(const std::string &path) {
    std::vector<Eigen::Vector3d> vertices;
    std::vector<bool> used;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream in(line.substr(std::min<std::size_t>(2, line.size())));
        if (line.rfind("v ", 0) == 0) {
            Eigen::Vector3d v;
            in >> v.x() >> v.y() >> v.z();
            vertices.push_back(v);
            used.push_back(false);
        } else if (line.rfind("f ", 0) == 0) {
            // "f a b c", each corner possibly "a/t/n": the vertex index first.
            std::string corner;
            while (in >> corner) {
                const std::size_t index = std::stoul(corner.substr(0, corner.find('/'))) - 1;
                if (index < used.size()) used[index] = true;
            }
        }
    }
    std::vector<Eigen::Vector3d> result;
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        if (used[i]) result.push_back(vertices[i]);
    }
    return result;
}

struct ImuPose {
    Eigen::Vector3d position;
    Eigen::Quaterniond orientation;
};

// time -> IMU pose of groundtruth.tum.
std::map<double, ImuPose> truthPoses(const std::string &path) {
    std::map<double, ImuPose> truth;
    std::ifstream file(path);
    double t, x, y, z, qx, qy, qz, qw;
    while (file >> t >> x >> y >> z >> qx >> qy >> qz >> qw) {
        truth[t] = ImuPose{Eigen::Vector3d(x, y, z), Eigen::Quaterniond(qw, qx, qy, qz)};
    }
    return truth;
}

// The rigid transform from the estimate's world to the truth's: the mean
// rotation of the matched orientations (orientation is what the odometry
// knows best; positions of a short walk fix the yaw poorly), then the mean
// position offset.
Eigen::Matrix4d estimateToTruth(const std::vector<std::pair<ImuPose, ImuPose>> &pairs) {
    Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
    for (const auto &pair : pairs) {
        sum += pair.second.orientation.toRotationMatrix() * pair.first.orientation.toRotationMatrix().transpose();
    }
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(sum, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d R = svd.matrixU() * svd.matrixV().transpose();
    if (R.determinant() < 0) {
        Eigen::Matrix3d flip = Eigen::Matrix3d::Identity();
        flip(2, 2) = -1;
        R = svd.matrixU() * flip * svd.matrixV().transpose();
    }
    Eigen::Vector3d offset = Eigen::Vector3d::Zero();
    for (const auto &pair : pairs) offset += pair.second.position - R * pair.first.position;
    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
    transform.topLeftCorner<3, 3>() = R;
    transform.topRightCorner<3, 1>() = offset / static_cast<double>(pairs.size());
    return transform;
}

TEST(DenseReconstructionReplay, MeshOfTheFinalMapLiesOnTheWallsAndOutputsStayAsDelivered) {
    const test::SampleRecordingSummary recording = replay_test::replayRecording(replay_test::RecordingKind::rgbdAligned);
    const std::string meshPath = replay_test::replayScratchFolder("dense") + "/mesh/room.obj";
    std::mutex mutex;
    std::vector<Output> outputs;
    std::vector<std::map<std::int64_t, FrameSetPrint>> delivered;
    std::vector<std::pair<double, ImuPose>> estimates;
    Vio::Builder vioBuilder = Vio::builder()
                                  .setConfigurationYAML("useSlam: true\nloopClosureDetection: false\n"
                                                        "discardOldOutputs: false\nreconstructionEnabled: true\n"
                                                        "computePointCloudNormals: true\ndepthPointCloudStride: 2\n"
                                                        "meshSavePath: " + meshPath + "\n")
                                  .setMapperCallback([&](std::shared_ptr<const mapping::MapperOutput> output) {
                                      std::map<std::int64_t, FrameSetPrint> prints;
                                      for (const auto &entry : output->map->keyFrames) prints[entry.first] = printOf(*entry.second);
                                      std::lock_guard<std::mutex> lock(mutex);
                                      outputs.push_back(output);
                                      delivered.push_back(prints);
                                  });
    std::unique_ptr<Replay> replay = Replay::builder(recording.folder, vioBuilder).build();
    replay->setOutputCallback([&](std::shared_ptr<const VioOutput> output) {
        std::lock_guard<std::mutex> lock(mutex);
        const Vector3d &p = output->pose.position;
        const Quaternion &q = output->pose.orientation;
        estimates.emplace_back(
            output->pose.time, ImuPose{Eigen::Vector3d(p.x, p.y, p.z), Eigen::Quaterniond(q.w, q.x, q.y, q.z)});
    });
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    replay.reset();

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(outputs.size(), 4u);
    EXPECT_TRUE(outputs.back()->finalMap);
    std::size_t withMesh = 0;
    for (const Output &output : outputs) withMesh += output->mesh && !output->mesh->empty() ? 1 : 0;
    EXPECT_GE(withMesh, 1u);
    // The reconstruction read every output; none changed after delivery.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        for (const auto &entry : outputs[i]->map->keyFrames) {
            EXPECT_TRUE(printOf(*entry.second) == delivered[i].at(entry.first)) << i << " keyframe " << entry.first;
        }
    }

    // The estimate's world frame onto the room's (rigid, from the
    // trajectories), then the mesh vertices against the walls.
    const std::map<double, ImuPose> truth = truthPoses(recording.groundTruthPath);
    ASSERT_GT(truth.size(), 10u);
    std::vector<std::pair<ImuPose, ImuPose>> pairs;
    for (const auto &estimate : estimates) {
        const auto after = truth.lower_bound(estimate.first);
        if (after == truth.end() || std::fabs(after->first - estimate.first) > 1e-3) continue;
        pairs.emplace_back(estimate.second, after->second);
    }
    ASSERT_GT(pairs.size(), 20u);
    const Eigen::Matrix4d toRoom = estimateToTruth(pairs);

    const std::vector<Eigen::Vector3d> vertices = objFaceVertices(meshPath);
    ASSERT_GT(vertices.size(), 100u);
    const test::RoomScene room; // the recording's walls: the default room
    const double voxel = 0.05;
    std::size_t within1 = 0, within4 = 0;
    for (const Eigen::Vector3d &v : vertices) {
        const Eigen::Vector3d p = (toRoom * v.homogeneous()).head<3>();
        const double d = room.surfaceDistance(p);
        within1 += d <= voxel ? 1 : 0;
        within4 += d <= 4 * voxel ? 1 : 0;
    }
    const double n = static_cast<double>(vertices.size());
    RecordProperty("within1Voxel", std::to_string(within1 / n));
    RecordProperty("within4Voxels", std::to_string(within4 / n));
    // The walls themselves are meshed within a voxel. Uncoloured depth
    // gives every face quality 0, so the far side of the band behind each
    // wall (a few voxels out) stays in the mesh too.
    EXPECT_GE(within1 / n, 0.5);
    EXPECT_GE(within4 / n, 0.95);
}

} // namespace dense_replay_test
} // namespace kelvaro
