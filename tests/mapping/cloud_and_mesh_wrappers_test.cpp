// The point-cloud and mesh views of the mapping outputs: element access with
// its index errors, the data pointers, the colour bytes built once (also
// when several threads ask first) and mesh faces.

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "api/mapping/mesh_wrapper.hpp"
#include "api/mapping/point_cloud_wrapper.hpp"
#include "reconstruction/mesh.hpp"
#include "tests/error_text.hpp"
#include "util/point_cloud.hpp"

namespace kelvaro {
namespace cloud_and_mesh_wrappers_test {

using test::errorText;

// Wraps small hand-made clouds and a one-triangle mesh and checks what the wrappers hand out:
// single elements, raw arrays, errors and saved files. Point i lies at (i, 2i, 3i) and its colour
// is either one grey value of 10 * i or the triple (i, 100, 200), so a wrong element or component
// shows up as a wrong number. A channel count other than 1 or 3 leaves the cloud without colours.
// Each test builds its own data, so the tests share no state and can run in any order.
std::shared_ptr<util::PointCloud> cloudOf(int points, bool normals, int colorChannels) {
    auto cloud = std::make_shared<util::PointCloud>();
    for (int i = 0; i < points; ++i) {
        cloud->points.emplace_back(i, 2.0f * i, 3.0f * i);
        if (normals) cloud->normals.emplace_back(0, 0, 1);
        if (colorChannels == 1) cloud->colors.addGray(10 * i);
        if (colorChannels == 3) {
            // The cast keeps the low eight bits, so red repeats every 256 points: point 1999 gets
            // 1999 - 7 * 256 = 207.
            const std::uint8_t rgb[3] = {static_cast<std::uint8_t>(i), 100, 200};
            cloud->colors.addRgb(rgb);
        }
    }
    return cloud;
}

TEST(PointCloudWrapper, ElementsAndIndexErrors) {
    slam::PointCloudWrapper cloud(cloudOf(3, false, 3));
    EXPECT_EQ(3u, cloud.size());
    EXPECT_FALSE(cloud.empty());
    EXPECT_FALSE(cloud.hasNormals());
    EXPECT_TRUE(cloud.hasColors());
    EXPECT_EQ(4.0f, cloud.getPosition(2).y);
    const std::string subscript = "invalid vector subscript";
    // Index 3 is the first one past three points. The message is compared as well as the exception
    // type.
    EXPECT_EQ(subscript, errorText<std::out_of_range>([&] { cloud.getPosition(3); }));
    // Without normals every index is past the end.
    EXPECT_EQ(subscript, errorText<std::out_of_range>([&] { cloud.getNormal(0); }));
    std::uint8_t rgb[3] = {0, 0, 0};
    cloud.getRGB24(2, rgb);
    EXPECT_EQ((std::vector<int>{2, 100, 200}), (std::vector<int>{rgb[0], rgb[1], rgb[2]}));
    EXPECT_THROW(cloud.getRGB24(3, rgb), std::out_of_range);
    EXPECT_EQ(nullptr, cloud.getNormalData());
    // Positions are packed as three floats per point, so index 4 = 3 * 1 + 1 is the y of point 1,
    // which is 2.
    EXPECT_EQ(2.0f, cloud.getPositionData()[4]);
}

TEST(PointCloudWrapper, DataOfEmptyGreyAndColourlessClouds) {
    slam::PointCloudWrapper empty(cloudOf(0, false, 0));
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(nullptr, empty.getPositionData());
    EXPECT_EQ(nullptr, empty.getNormalData());
    EXPECT_EQ(nullptr, empty.getRGB24Data());

    // Grey colours come out as three equal bytes.
    slam::PointCloudWrapper grey(cloudOf(3, true, 1));
    const std::uint8_t *bytes = grey.getRGB24Data();
    ASSERT_NE(nullptr, bytes);
    EXPECT_EQ((std::vector<int>{0, 0, 0, 10, 10, 10, 20, 20, 20}), std::vector<int>(bytes, bytes + 9));
    // The same address on a second call shows that the converted bytes are kept, so a pointer
    // handed out earlier still matches.
    EXPECT_EQ(bytes, grey.getRGB24Data());
    EXPECT_EQ(1.0f, grey.getNormalData()[2]);

    // No colours: nothing written, nothing thrown.
    slam::PointCloudWrapper colourless(cloudOf(2, false, 0));
    // Starting from 7 instead of 0 makes a write of black visible.
    std::uint8_t rgb[3] = {7, 7, 7};
    colourless.getRGB24(0, rgb);
    EXPECT_EQ(7, rgb[0]);
    EXPECT_EQ(nullptr, colourless.getRGB24Data());
}

TEST(PointCloudWrapper, ColourBytesBuiltOnceForConcurrentReaders) {
    slam::PointCloudWrapper cloud(cloudOf(2000, false, 3));
    std::vector<const std::uint8_t *> seen(4, nullptr);
    std::vector<std::thread> readers;
    // The index is captured by value because the loop changes it while threads run. Each thread
    // writes its own element of seen, so no lock is needed there.
    for (std::size_t i = 0; i < seen.size(); ++i) readers.emplace_back([&, i] { seen[i] = cloud.getRGB24Data(); });
    // All readers must be joined before seen is read below.
    for (auto &reader : readers) reader.join();
    for (const std::uint8_t *bytes : seen) EXPECT_EQ(seen[0], bytes);
    // The red byte of the last point sits at 3 * 1999 = 5997 and holds 207, so the array was
    // filled to its end.
    EXPECT_EQ(1999 % 256, seen[0][3 * 1999]);
}

// The triangle lies in the plane z = 0 and its edges give the cross product (2, 0, 0) x (0, 2, 0)
// = (0, 0, 4), a unit normal of +z. The stored normal points along +x instead, so a test can tell
// which of the two it was given.
std::shared_ptr<reconstruction::Mesh> triangleMesh(bool normals) {
    auto mesh = std::make_shared<reconstruction::Mesh>();
    mesh->vertices = {Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(2, 0, 0), Eigen::Vector3f(0, 2, 0)};
    mesh->faces = {{0, 1, 2}};
    if (normals) {
        mesh->normals = {Eigen::Vector3f(1, 0, 0)};
        mesh->faceNormals = {{0, 0, 0}};
    }
    return mesh;
}

TEST(MeshWrapper, FacesAndData) {
    slam::MeshWrapper withNormals(triangleMesh(true));
    EXPECT_FALSE(withNormals.empty());
    EXPECT_TRUE(withNormals.hasNormals());
    EXPECT_EQ(3u, withNormals.vertexCount());
    EXPECT_EQ(1u, withNormals.normalCount());
    EXPECT_EQ(1u, withNormals.faceCount());
    // Corner normals are the unit face normal, not the stored ones.
    const mapping::Mesh::Face face = withNormals.getFace(0);
    EXPECT_EQ(2.0f, face.positions[1].x);
    for (const Vector3f &n : face.normals) EXPECT_EQ(1.0f, n.z);
    EXPECT_THROW(withNormals.getFace(1), std::out_of_range);
    // Faces are flattened to three vertex indices each, so entry 2 is the last corner of face 0.
    EXPECT_EQ(2u, withNormals.getFaceVertices()[2]);
    EXPECT_EQ(0u, withNormals.getFaceNormals()[0]);
    EXPECT_EQ(1.0f, withNormals.getNormalData()[0]);

    slam::MeshWrapper plain(triangleMesh(false));
    EXPECT_FALSE(plain.hasNormals());
    EXPECT_EQ(0u, plain.normalCount());
    EXPECT_EQ(nullptr, plain.getNormalData());
    EXPECT_EQ(nullptr, plain.getFaceNormals());
    // Without stored normals the corners get zero, although the triangle's geometry would give z =
    // 1.
    for (const Vector3f &n : plain.getFace(0).normals) EXPECT_EQ(0.0f, n.z);

    // A face-normal list that does not cover every face gives no rows: a
    // reader takes faceCount() rows from it.
    auto partial = triangleMesh(true);
    // Now there are two faces but still one row of face normals.
    partial->faces.push_back({2, 1, 0});
    EXPECT_EQ(nullptr, slam::MeshWrapper(partial).getFaceNormals());

    slam::MeshWrapper empty(std::make_shared<reconstruction::Mesh>());
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(nullptr, empty.getPositionData());
    EXPECT_EQ(nullptr, empty.getFaceVertices());
}

TEST(MeshWrapper, SaveWritesNothingForAnEmptyMesh) {
    // The process id keeps test runs in parallel processes from using each other's files.
    const std::string folder = ::testing::TempDir() + "mesh_wrapper_" + std::to_string(::getpid());
    const std::string empty = folder + "_empty.obj";
    const std::string full = folder + "_full.obj";
    slam::MeshWrapper(std::make_shared<reconstruction::Mesh>()).save(empty);
    // Opening for reading does not create a file, so null means that save left none behind.
    EXPECT_EQ(nullptr, std::fopen(empty.c_str(), "r"));
    slam::MeshWrapper(triangleMesh(true)).save(full);
    std::FILE *file = std::fopen(full.c_str(), "r");
    ASSERT_NE(nullptr, file);
    std::fclose(file);
    std::remove(full.c_str());
}

} // namespace cloud_and_mesh_wrappers_test
} // namespace kelvaro
