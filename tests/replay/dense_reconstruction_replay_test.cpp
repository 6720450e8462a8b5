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

// One replay of the RGB-D recording with reconstruction on: what the
// mapper and the output callbacks received, and where the mesh was written.
struct DenseReplayRun {
    test::SampleRecordingSummary recording;
    std::string meshPath;
    std::vector<Output> outputs;
    std::vector<std::map<std::int64_t, FrameSetPrint>> delivered;
    std::vector<std::pair<double, ImuPose>> estimates;
};

// Faces of confidence 0 (no coloured sample near them) are left out, as a
// user who wants only the observed surfaces would configure it.
DenseReplayRun replayWithReconstruction(const std::string &name, const std::string &extraYaml) {
    DenseReplayRun run;
    run.recording = replay_test::replayRecording(replay_test::RecordingKind::rgbdAligned);
    run.meshPath = replay_test::replayScratchFolder(name) + "/mesh/room.obj";
    std::mutex mutex;
    Vio::Builder vioBuilder = Vio::builder()
                                  .setConfigurationYAML("useSlam: true\nloopClosureDetection: false\n"
                                                        "discardOldOutputs: false\nreconstructionEnabled: true\n"
                                                        "computePointCloudNormals: true\ndepthPointCloudStride: 2\n"
                                                        "meshMinTriangleConfidence: 0.5\n"
                                                        "meshSavePath: " + run.meshPath + "\n" + extraYaml)
                                  .setMapperCallback([&](std::shared_ptr<const mapping::MapperOutput> output) {
                                      std::map<std::int64_t, FrameSetPrint> prints;
                                      for (const auto &entry : output->map->keyFrames) prints[entry.first] = printOf(*entry.second);
                                      std::lock_guard<std::mutex> lock(mutex);
                                      run.outputs.push_back(output);
                                      run.delivered.push_back(prints);
                                  });
    std::unique_ptr<Replay> replay = Replay::builder(run.recording.folder, vioBuilder).build();
    replay->setOutputCallback([&](std::shared_ptr<const VioOutput> output) {
        std::lock_guard<std::mutex> lock(mutex);
        const Vector3d &p = output->pose.position;
        const Quaternion &q = output->pose.orientation;
        run.estimates.emplace_back(
            output->pose.time, ImuPose{Eigen::Vector3d(p.x, p.y, p.z), Eigen::Quaterniond(q.w, q.x, q.y, q.z)});
    });
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    replay.reset();
    return run;
}

// Distance of every mesh vertex that a face uses to the room's walls, after
// moving the estimate's world frame onto the room's (rigid, from the
// trajectories). Empty when the trajectories cannot be matched.
std::vector<double> vertexWallDistances(const DenseReplayRun &run) {
    const std::map<double, ImuPose> truth = truthPoses(run.recording.groundTruthPath);
    EXPECT_GT(truth.size(), 10u);
    std::vector<std::pair<ImuPose, ImuPose>> pairs;
    for (const auto &estimate : run.estimates) {
        const auto after = truth.lower_bound(estimate.first);
        if (after == truth.end() || std::fabs(after->first - estimate.first) > 1e-3) continue;
        pairs.emplace_back(estimate.second, after->second);
    }
    EXPECT_GT(pairs.size(), 20u);
    if (pairs.size() <= 20) return {};
    const Eigen::Matrix4d toRoom = estimateToTruth(pairs);
    const test::RoomScene room; // the recording's walls: the default room
    std::vector<double> distances;
    for (const Eigen::Vector3d &v : objFaceVertices(run.meshPath)) {
        distances.push_back(room.surfaceDistance((toRoom * v.homogeneous()).head<3>()));
    }
    return distances;
}

double shareWithin(const std::vector<double> &distances, double bound) {
    const auto count = std::count_if(distances.begin(), distances.end(), [bound](double d) { return d <= bound; });
    return static_cast<double>(count) / static_cast<double>(distances.size());
}

const double DENSE_REPLAY_VOXEL = 0.05; // the default reconstructionVoxelSize

TEST(DenseReconstructionReplay, MeshOfTheFinalMapLiesOnTheWallsAndOutputsStayAsDelivered) {
    const DenseReplayRun run = replayWithReconstruction("dense", "");
    ASSERT_GE(run.outputs.size(), 4u);
    EXPECT_TRUE(run.outputs.back()->finalMap);
    std::size_t withMesh = 0;
    for (const Output &output : run.outputs) withMesh += output->mesh && !output->mesh->empty() ? 1 : 0;
    EXPECT_GE(withMesh, 1u);
    // The reconstruction read every output; none changed after delivery.
    for (std::size_t i = 0; i < run.outputs.size(); ++i) {
        for (const auto &entry : run.outputs[i]->map->keyFrames) {
            EXPECT_TRUE(printOf(*entry.second) == run.delivered[i].at(entry.first)) << i << " keyframe " << entry.first;
        }
    }

    // The keyframe clouds carry the colour video's colours, so the observed
    // walls are confident and meshed within a voxel; the unobserved space
    // behind them is not.
    const std::vector<double> distances = vertexWallDistances(run);
    ASSERT_GT(distances.size(), 100u);
    RecordProperty("within1Voxel", std::to_string(shareWithin(distances, DENSE_REPLAY_VOXEL)));
    RecordProperty("within2Voxels", std::to_string(shareWithin(distances, 2 * DENSE_REPLAY_VOXEL)));
    EXPECT_GE(shareWithin(distances, DENSE_REPLAY_VOXEL), 0.95);
    EXPECT_GE(shareWithin(distances, 2 * DENSE_REPLAY_VOXEL), 0.99);
}

TEST(DenseReconstructionReplay, ColourRecordingGivesATexturedMeshOnTheWalls) {
    const DenseReplayRun run = replayWithReconstruction("dense-textured", "meshTextureEnabled: true\n");
    std::ifstream obj(run.meshPath);
    std::string line;
    std::size_t mtllib = 0, usemtl = 0, texCoords = 0, faces = 0, texturedFaces = 0;
    while (std::getline(obj, line)) {
        mtllib += line.rfind("mtllib ", 0) == 0 ? 1 : 0;
        usemtl += line.rfind("usemtl ", 0) == 0 ? 1 : 0;
        texCoords += line.rfind("vt ", 0) == 0 ? 1 : 0;
        if (line.rfind("f ", 0) == 0) {
            ++faces;
            texturedFaces += line.find('/') != std::string::npos ? 1 : 0;
        }
    }
    EXPECT_EQ(mtllib, 1u);
    EXPECT_EQ(usemtl, 1u);
    EXPECT_GT(texCoords, 0u);
    ASSERT_GT(faces, 100u);
    EXPECT_EQ(texturedFaces, faces);
    const std::vector<double> distances = vertexWallDistances(run);
    ASSERT_GT(distances.size(), 100u);
    EXPECT_GE(shareWithin(distances, DENSE_REPLAY_VOXEL), 0.95);
}

} // namespace dense_replay_test
} // namespace kelvaro
