// Texturing of the dense mesh on rendered RGB-D keyframes of the room with
// a box and a sphere: the texture shows the scene's colours where the faces
// are, the OBJ names its material, and without colour images there is no
// mesh but a warning.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "kelvaro/bitmap.hpp"
#include "kelvaro/mapping.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "support/dense_scene.hpp"
#include "tests/util/temp_dir.hpp"

namespace textured_reconstruction_test {
namespace {

using kelvaro::mapping::KeyFrame;
using kelvaro::odometry::ParametersSlam;
using kelvaro::reconstruction::Mesh;
using kelvaro::test::DenseKeyFrameOptions;
using kelvaro::ColorFormat;
using kelvaro::test::RoomScene;

// Renders eight keyframes with poses taken from their index and the count. The two tests of usable
// and missing colour differ only in `colorImage`, so the geometry they feed in is the same.
std::vector<KeyFrame> sceneKeyFrames(const RoomScene &scene, bool colorImage) {
    DenseKeyFrameOptions options;
    options.pixelStep = 2;
    options.colorImage = colorImage;
    std::vector<KeyFrame> keyFrames;
    const int count = 8;
    for (int i = 0; i < count; ++i) {
        // The third argument runs from 1 to 8, so no keyframe gets 0.
        keyFrames.push_back(kelvaro::test::denseKeyFrame(scene, kelvaro::test::denseScenePose(i, count), i + 1, options));
    }
    return keyFrames;
}

// Shared by all three tests; the last one overrides `meshMaxTextureSize` for each of its cases.
ParametersSlam texturedParameters() {
    ParametersSlam parameters;
    parameters.meshTextureEnabled = true;
    // Keeps the atlas small: 3 x 3 cells of 640 x 400, so the eight views
    // also make it grow once.
    parameters.meshMaxTextureSize = 2048;
    parameters.meshMinTriangleConfidence = 0.5f;
    return parameters;
}

TEST(TexturedReconstruction, TexturedFacesShowTheSceneColoursAndTheObjNamesItsMaterial) {
    const RoomScene scene(kelvaro::test::denseSceneSettings());
    const std::vector<KeyFrame> keyFrames = sceneKeyFrames(scene, true);
    const ParametersSlam parameters = texturedParameters();
    auto reconstruction = kelvaro::reconstruction::createSyncReconstruction(parameters);
    Mesh mesh;
    reconstruction->reconstruct(keyFrames, mesh);
    ASSERT_FALSE(mesh.texture.empty());
    ASSERT_EQ(mesh.texture.type(), CV_8UC3);
    // The loop below indexes both lists by face number, so a length mismatch has to end the test
    // here rather than read out of range.
    ASSERT_EQ(mesh.texturedFaces.size(), mesh.faces.size());
    ASSERT_EQ(mesh.faceTexCoords.size(), mesh.faces.size());
    ASSERT_GT(mesh.faces.size(), 1000u);

    // Points on textured faces (centroid and towards each corner) take the
    // colour of the scene surface nearest to them.
    const cv::Mat &texture = mesh.texture;
    // Only textured faces add to the error, which is why their share of all faces is checked
    // separately below.
    double error = 0;
    std::size_t samples = 0, textured = 0;
    // Each row sums to 1, so the same weights give a point inside the face and the matching point
    // inside its texture triangle. With corner u values 0.2, 0.4 and 0.6, the second row gives
    // 0.12 + 0.08 + 0.12 = 0.32.
    const float weights[4][3] = {{1 / 3.f, 1 / 3.f, 1 / 3.f}, {0.6f, 0.2f, 0.2f}, {0.2f, 0.6f, 0.2f}, {0.2f, 0.2f, 0.6f}};
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        if (!mesh.texturedFaces[f]) continue;
        ++textured;
        for (const auto &w : weights) {
            Eigen::Vector3f point = Eigen::Vector3f::Zero();
            Eigen::Vector2f uv = Eigen::Vector2f::Zero();
            for (int k = 0; k < 3; ++k) {
                point += w[k] * mesh.vertices[mesh.faces[f][k]];
                // Texture coordinates have their own indices, parallel to the face's corners, so
                // one vertex can have different coordinates in different faces.
                uv += w[k] * mesh.texCoords[mesh.faceTexCoords[f][k]];
            }
            Eigen::Vector3d expected;
            // Only the colour written to `expected` is used; the returned distance is ignored.
            scene.surfaceDistance(point.cast<double>(), &expected);
            // A u of exactly 1 would land one past the last column: in a texture 2048 wide it
            // gives 2048, which is clamped to 2047.
            const int column = std::min(texture.cols - 1, std::max(0, static_cast<int>(uv.x() * texture.cols)));
            // v counts upwards from the bottom edge while image rows count down from the top,
            // hence 1 - v. With 2048 rows, v = 0.25 reads row 1536.
            const int row = std::min(texture.rows - 1, std::max(0, static_cast<int>((1.0f - uv.y()) * texture.rows)));
            const cv::Vec3b bgr = texture.at<cv::Vec3b>(row, column);
            // Pixels are stored blue first and the scene colour red first, so the channels are
            // paired crosswise. Differences of 6, 3 and 0 levels count as an error of 3.
            error += (std::fabs(bgr[2] - expected.x()) + std::fabs(bgr[1] - expected.y()) +
                         std::fabs(bgr[0] - expected.z())) / 3.0;
            ++samples;
        }
    }
    RecordProperty("texturedFraction", std::to_string(static_cast<double>(textured) / mesh.faces.size()));
    RecordProperty("meanColourError", std::to_string(error / static_cast<double>(samples)));
    // Without this bound a few well coloured faces would be enough to pass the colour check. If no
    // face were textured, the mean would be 0 / 0, a NaN, and fail the next check as well.
    EXPECT_GE(static_cast<double>(textured) / static_cast<double>(mesh.faces.size()), 0.9);
    EXPECT_LE(error / static_cast<double>(samples), 10.0);

    kelvaro_test::TempDir dir;
    mesh.saveObj(dir / "scan.obj");
    std::ifstream obj(dir / "scan.obj");
    std::string first, line;
    std::getline(obj, first);
    EXPECT_EQ(first, "mtllib scan.mtl");
    bool usemtl = false, texturedFace = false;
    while (std::getline(obj, line)) {
        usemtl = usemtl || line == "usemtl texture 1";
        // A material applies to the faces that follow it, so only face lines after `usemtl` count.
        // The slash separates a vertex index from its texture coordinate index; a face without
        // texture coordinates has none.
        if (usemtl && line.rfind("f ", 0) == 0) texturedFace = texturedFace || line.find('/') != std::string::npos;
    }
    EXPECT_TRUE(usemtl);
    EXPECT_TRUE(texturedFace);
    EXPECT_TRUE(std::ifstream(dir / "scan.png").good());
}

TEST(TexturedReconstruction, WithoutColourImagesTheMeshIsEmptyAndTheRunWarns) {
    const RoomScene scene(kelvaro::test::denseSceneSettings());
    const std::vector<KeyFrame> keyFrames = sceneKeyFrames(scene, false);
    const ParametersSlam parameters = texturedParameters();
    auto reconstruction = kelvaro::reconstruction::createSyncReconstruction(parameters);
    Mesh mesh;
    ::testing::internal::CaptureStderr();
    // Standard error is captured around this call alone, so the log holds nothing from rendering
    // the keyframes.
    reconstruction->reconstruct(keyFrames, mesh);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Kelvaro WARN: no color data for texturization\n"), std::string::npos) << log;
    EXPECT_TRUE(mesh.empty());
}

// A colour image the atlas cannot take costs its keyframe's texture only,
// said once: the batch and every later one are still meshed.
TEST(TexturedReconstruction, AnUnusableColourImageIsLeftOutOnce) {
    const RoomScene scene(kelvaro::test::denseSceneSettings());
    struct Case {
        const char *name;
        unsigned maxTextureSize;
        int width, height;
        ColorFormat format;
        const char *warning;
        bool textured; // the other keyframes still give a texture
    };
    const Case cases[] = {
        {"other size", 2048, 320, 200, ColorFormat::RGB, "texture image size 320x200 differs", true},
        {"16-bit", 2048, 640, 400, ColorFormat::GRAY16, "texture image must have 8-bit channels", true},
        {"texture limit below the images", 600, 640, 400, ColorFormat::RGB,
            "meshMaxTextureSize (600) must be larger than the colour images (640x400)", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<KeyFrame> keyFrames = sceneKeyFrames(scene, true);
        // Three keyframes with usable images remain beside the replaced one, enough for a texture
        // in the first two cases.
        keyFrames.resize(4);
        // The third keyframe's colour image is replaced by an unusable one.
        auto odd = std::make_shared<kelvaro::mapping::Frame>(*keyFrames[2].frameSet->rgbFrame);
        odd->image = kelvaro::Bitmap::create(c.width, c.height, c.format);
        // The copied frame is swapped in whole, so anything else holding the original frame keeps
        // its image.
        keyFrames[2].frameSet->rgbFrame = odd;
        ParametersSlam parameters = texturedParameters();
        parameters.meshMaxTextureSize = c.maxTextureSize;
        auto reconstruction = kelvaro::reconstruction::createSyncReconstruction(parameters);
        // Both calls use the same reconstruction and keyframes, since a fresh object could not
        // show that the warning is held back the second time. Each case builds its own, so no
        // warning state carries over.
        for (int call = 0; call < 2; ++call) {
            Mesh mesh;
            ::testing::internal::CaptureStderr();
            EXPECT_NO_THROW(reconstruction->reconstruct(keyFrames, mesh));
            const std::string log = ::testing::internal::GetCapturedStderr();
            // The equality checks both directions: the warning must appear in call 0 and must be
            // absent in call 1.
            EXPECT_EQ(log.find(c.warning) != std::string::npos, call == 0) << call << ": " << log;
            // The result must be the same in both calls. In the last case all images are 640 wide
            // against a limit of 600, so no keyframe can supply a texture.
            EXPECT_EQ(!mesh.texture.empty() && !mesh.faces.empty(), c.textured) << call;
        }
    }
}

} // namespace
} // namespace textured_reconstruction_test
