// Lines written by the real recorder read back into records, kind by kind.

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelvaro/helpers.hpp"
#include "parameters/parameters.hpp"
#include "recorder/recorder.hpp"
#include "replay/freak_files.hpp"
#include "replay/input_filter.hpp"
#include "replay/input_jsonl.hpp"
#include "tests/util/temp_dir.hpp"

namespace kelvaro {
namespace recorded_lines_test {

using odometry::InputSample;
using Matrix = std::array<std::array<double, 3>, 3>;

// Symmetric, with an off-diagonal term and three different diagonal entries, so a lost
// off-diagonal value or a shuffled diagonal shows up in the comparison. The symmetry also means
// that swapping rows and columns would go unnoticed.
const Matrix kCovariance = {{{1, 0.5, 0}, {0.5, 2, 0}, {0, 0, 3}}};
// The covariance expected back from the recorder calls that take none: the named external pose and
// the WGS pose.
const Matrix kIdentity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// Compares exactly, without tolerance, so the recorded text has to keep enough digits to bring
// back the identical double.
void expectVector(const Vector3d &v, double x, double y, double z) {
    EXPECT_EQ(v.x, x);
    EXPECT_EQ(v.y, y);
    EXPECT_EQ(v.z, z);
}

// Compares component by component, so the sign matters: q and -q describe the same rotation but do
// not match here.
void expectQuaternion(const Quaternion &q, double x, double y, double z, double w) {
    EXPECT_EQ(q.x, x);
    EXPECT_EQ(q.y, y);
    EXPECT_EQ(q.z, z);
    EXPECT_EQ(q.w, w);
}

// Only the named group (or none) may be present in a record.
void expectOnlyGroup(const InputSample &r, const std::string &group) {
    // Presence must equal the name comparison in both directions, so one call checks that the
    // wanted group is there and that the others are not. An empty name matches no group and
    // therefore demands that all of them are absent.
    EXPECT_EQ(r.accelerometer.present, group == "accelerometer");
    EXPECT_EQ(r.gyroscope.present, group == "gyroscope");
    EXPECT_EQ(r.magnetometer.present, group == "magnetometer");
    EXPECT_EQ(r.altitude.present, group == "altitude");
    EXPECT_EQ(r.heading.present, group == "heading");
    EXPECT_EQ(r.speed.present, group == "speed");
    EXPECT_EQ(r.barometer.present, group == "barometer");
    EXPECT_EQ(r.worldMagneticField.present, group == "worldMagneticField");
    EXPECT_EQ(r.externalVelocity.present, group == "externalVelocity");
    EXPECT_EQ(r.externalPose.present, group == "externalPose");
    EXPECT_EQ(r.globalPoseInput.present, group == "globalPoseInput");
    EXPECT_EQ(r.vpsPoints.present, group == "vpsPoints");
    EXPECT_EQ(r.vpsWgs.present, group == "vpsWgs");
    EXPECT_EQ(r.frames.present, group == "frames");
    EXPECT_EQ(r.jsonLine.present, group == "jsonLine");
    // These three are expected absent whatever name is passed, so no case can ask for them. The
    // WGS pose case relies on this too: its pose has to arrive in globalPoseInput and not in
    // recordedGlobalPose.
    EXPECT_EQ(r.lidar.present, false);
    EXPECT_EQ(r.recordedGlobalPose.present, false);
    EXPECT_EQ(r.bitmaps.present, false);
}

// Pairs a recorder call with the check of the record it should produce. The test runs every write
// first and then reads one record per case in the same order, so cases and recorded lines must
// match one to one. When a single call leaves two lines, the case after it has an empty write and
// checks the second line.
struct LineCase {
    const char *name;
    std::function<void(recorder::Recorder &)> write;
    std::function<void(const InputSample &)> check;
};

// One byte per pixel for a 4 x 4 gray image, 16 bytes in all. The depth buffer below needs two
// bytes per pixel for GRAY16, hence 32. At namespace scope both outlive the recorder that is
// handed their pointers.
std::vector<std::uint8_t> gPixels(4 * 4, 7);
std::vector<std::uint8_t> gDepth(2 * 4 * 4, 9);
const MonocularFeature gMonoFeature{5, 1.5f, 2.5f};
// One id with two positions: (1, 2) is expected in the first frame of the pair and (3, 4) in the
// second.
const StereoFeature gStereoFeature{6, 1.0f, 2.0f, 3.0f, 4.0f};

// Called once to record the features and again to check the file, so it must return the same
// values on each call. The two features differ in descriptor and x (10.5 and 11.5), which exposes
// a swapped order.
std::vector<InputFreakFeature> freakFeatures() {
    std::vector<InputFreakFeature> features(2);
    for (std::size_t i = 0; i < features.size(); ++i) {
        // Fills all 64 descriptor bytes with i + 1, so the first feature is all ones and the
        // second all twos.
        std::memset(features[i].descriptor, int(i + 1), 64);
        features[i].x = 10.5f + i;
        features[i].y = 20.25f;
        features[i].attribute1 = 0.75f;
        features[i].attributeBytes[0] = 11;
        // 200 is above 127, so a byte wrongly read as signed would come back as -56 instead of the
        // 200 expected in attribute2.
        features[i].attributeBytes[1] = 200;
        features[i].size = 7;
    }
    return features;
}

// The order of the cases is part of what is tested. Frame numbers count up over the whole
// recording: the mono frame is 0, the stereo features 1, and after the RGB-D and unaligned depth
// cases the frame set is 4. Adding a recorded frame before any of these shifts the later numbers
// and the descriptor file name, so new frame cases fit best after them.
std::vector<LineCase> lineCases() {
    std::vector<LineCase> cases;
    cases.push_back({"accelerometer", [](recorder::Recorder &r) { r.recordAcc(2, {1.5, 0, -9.81}); },
        [](const InputSample &s) {
            expectOnlyGroup(s, "accelerometer");
            EXPECT_EQ(s.time, 2.0);
            expectVector(s.accelerometer.value, 1.5, 0, -9.81);
        }});
    // A small negative and a very large value exercise exponents in the number text as well as
    // plain decimals.
    cases.push_back({"gyroscope", [](recorder::Recorder &r) { r.recordGyro(2.25, {0.125, -1e-5, 3e15}); },
        [](const InputSample &s) {
            expectOnlyGroup(s, "gyroscope");
            expectVector(s.gyroscope.value, 0.125, -1e-5, 3e15);
        }});
    cases.push_back({"magnetometer", [](recorder::Recorder &r) { r.recordMagnetometer(2.5, {30, -20, 0.1}); },
        [](const InputSample &s) {
            expectOnlyGroup(s, "magnetometer");
            expectVector(s.magnetometer.value, 30, -20, 0.1);
        }});
    // 123.4 has no exact binary form, so this passes only if the written digits lead back to the
    // very same float. The heading case works the same way.
    cases.push_back({"altitude", [](recorder::Recorder &r) { r.recordAltitude(3, 123.4f); },
        [](const InputSample &s) {
            expectOnlyGroup(s, "altitude");
            EXPECT_EQ(s.altitude.value, 123.4f);
        }});
    cases.push_back({"heading", [](recorder::Recorder &r) { r.recordHeading(3.5, 271.3f); },
        [](const InputSample &s) {
            expectOnlyGroup(s, "heading");
            EXPECT_EQ(s.heading.value, 271.3f);
        }});
    // 2.5 and 0.25 are exact in both float and double, so the comparison does not depend on where
    // the value is narrowed.
    cases.push_back({"speed", [](recorder::Recorder &r) { r.recordSpeed(4, 2.5, 0.25); },
        [](const InputSample &s) {
            expectOnlyGroup(s, "speed");
            EXPECT_EQ(s.speed.value.speed, 2.5f);
            EXPECT_EQ(s.speed.value.variance, 0.25f);
        }});
    // The empty braces leave the temperature unset. It must read back as not present, which is
    // different from a temperature of zero.
    cases.push_back({"barometer without temperature",
        [](recorder::Recorder &r) { r.recordBarometer(5, 1013.25, {}); },
        [](const InputSample &s) {
            expectOnlyGroup(s, "barometer");
            EXPECT_EQ(s.barometer.value.pressureHectopascals, 1013.25);
            EXPECT_FALSE(s.barometer.value.temperatureKelvins.present);
        }});
    cases.push_back({"barometer with temperature",
        [](recorder::Recorder &r) { r.recordBarometer(5.5, 990.5, {true, 290.5}); },
        [](const InputSample &s) {
            expectOnlyGroup(s, "barometer");
            EXPECT_EQ(s.barometer.value.pressureHectopascals, 990.5);
            EXPECT_TRUE(s.barometer.value.temperatureKelvins.present);
            EXPECT_EQ(s.barometer.value.temperatureKelvins.value, 290.5);
        }});
    cases.push_back({"world magnetic field", [](recorder::Recorder &r) { r.recordWorldMagneticField(6, {1, 2, 3}); },
        [](const InputSample &s) {
            expectOnlyGroup(s, "worldMagneticField");
            expectVector(s.worldMagneticField.value, 1, 2, 3);
        }});
    cases.push_back({"external velocity", [](recorder::Recorder &r) { r.recordVelocity(7, {0.5, -1, 2}, kCovariance); },
        [](const InputSample &s) {
            expectOnlyGroup(s, "externalVelocity");
            expectVector(s.externalVelocity.value.velocity, 0.5, -1, 2);
            EXPECT_EQ(s.externalVelocity.value.covariance, kCovariance);
        }});
    // The time is checked twice because it is exposed both on the record and inside the pose, and
    // the two have to agree.
    cases.push_back({"external pose",
        [](recorder::Recorder &r) { r.recordExternalPose({8, {1, 2, 3}, {0.5, 0.5, 0.5, 0.5}}, kCovariance, 0.125); },
        [](const InputSample &s) {
            expectOnlyGroup(s, "externalPose");
            EXPECT_EQ(s.time, 8.0);
            EXPECT_EQ(s.externalPose.value.pose.time, 8.0);
            expectVector(s.externalPose.value.pose.position, 1, 2, 3);
            expectQuaternion(s.externalPose.value.pose.orientation, 0.5, 0.5, 0.5, 0.5);
            EXPECT_EQ(s.externalPose.value.positionCovariance, kCovariance);
            EXPECT_EQ(s.externalPose.value.orientationVariance, 0.125);
        }});
    // recordPose takes no uncertainty, yet a pose named externalPose is read as a full external
    // pose. Its variance is then 1 and its covariance the identity.
    cases.push_back({"named pose of the external source",
        [](recorder::Recorder &r) { r.recordPose("externalPose", {9, {4, 5, 6}, {0, 0, 1, 0}}); },
        [](const InputSample &s) {
            expectOnlyGroup(s, "externalPose");
            expectVector(s.externalPose.value.pose.position, 4, 5, 6);
            expectQuaternion(s.externalPose.value.pose.orientation, 0, 0, 1, 0);
            EXPECT_EQ(s.externalPose.value.orientationVariance, 1.0);
            EXPECT_EQ(s.externalPose.value.positionCovariance, kIdentity);
        }});
    // Under another name the pose fills no group, but the line is not skipped: it still yields a
    // record with its time and so uses up one case.
    cases.push_back({"named pose of another source",
        [](recorder::Recorder &r) { r.recordPose("groundTruth", {9.5, {4, 5, 6}, {0, 0, 0, 1}}); },
        [](const InputSample &s) {
            expectOnlyGroup(s, "");
            EXPECT_EQ(s.time, 9.5);
        }});
    // A WGS pose comes back as a global pose input of kind 2, the kind that carries an
    // orientation. The call gives no uncertainty, so the variance reads -1 and the covariance is
    // the identity. The orientation has unit length: 0.36 + 0.64 = 1.
    cases.push_back({"WGS pose",
        [](recorder::Recorder &r) { r.recordPoseWgs("groundTruth", 10, {60.5, 24.25, 12}, {0, 0, 0.6, 0.8}); },
        [](const InputSample &s) {
            expectOnlyGroup(s, "globalPoseInput");
            const InputGlobalPose &g = s.globalPoseInput.value;
            EXPECT_EQ(g.kind, 2);
            EXPECT_EQ(g.time, 10.0);
            EXPECT_EQ(g.coordinates.latitude, 60.5);
            EXPECT_EQ(g.coordinates.longitude, 24.25);
            EXPECT_EQ(g.coordinates.altitude, 12.0);
            expectQuaternion(g.orientation, 0, 0, 0.6, 0.8);
            EXPECT_EQ(g.orientationVariance, -1.0);
            EXPECT_EQ(g.covariance, kIdentity);
        }});
    // Adds three cases, for kinds 0, 1 and 2 at times 11, 12 and 13. The lambdas capture kind by
    // value because they run after the loop has ended, when a reference to it would dangle.
    for (int kind = 0; kind < 3; ++kind) {
        cases.push_back({"global pose input",
            [kind](recorder::Recorder &r) {
                InputGlobalPose pose;
                pose.time = 11 + kind;
                pose.kind = kind;
                pose.coordinates = {61.0, 25.0, 5.5};
                pose.covariance = kCovariance;
                if (kind == 2) {
                    pose.orientation = {0, 1, 0, 0};
                    pose.orientationVariance = 0.5;
                }
                r.recordGlobalPose(pose);
            },
            [kind](const InputSample &s) {
                expectOnlyGroup(s, "globalPoseInput");
                const InputGlobalPose &g = s.globalPoseInput.value;
                EXPECT_EQ(g.kind, kind);
                EXPECT_EQ(g.time, 11.0 + kind);
                EXPECT_EQ(g.coordinates.latitude, 61.0);
                EXPECT_EQ(g.coordinates.altitude, 5.5);
                EXPECT_EQ(g.covariance, kCovariance);
                if (kind == 2) {
                    expectQuaternion(g.orientation, 0, 1, 0, 0);
                    EXPECT_EQ(g.orientationVariance, 0.5);
                } else {
                    // For kinds 0 and 1 the orientation reads as all zeros, which is not a
                    // rotation, together with a variance of -1. Code using the record has to look
                    // at kind before it uses the orientation.
                    expectQuaternion(g.orientation, 0, 0, 0, 0);
                    EXPECT_EQ(g.orientationVariance, -1.0);
                }
            }});
    }
    cases.push_back({"VPS to points",
        [](recorder::Recorder &r) {
            std::vector<CameraRayTo3DMatch> m(2);
            // One match has variance -1 and the other a real one, to show that the negative value
            // is passed through unchanged instead of being dropped or replaced.
            m[0] = {{0, 0, 1}, {1, 2, 3}, -1};
            m[1] = {{0, 1, 0}, {4, 5, 6}, 0.5};
            r.recordVps(14, m, 1);
        },
        [](const InputSample &s) {
            expectOnlyGroup(s, "vpsPoints");
            EXPECT_EQ(s.vpsCameraIndex, 1);
            // The fatal assertion guards the indexing below: with a shorter list it leaves the
            // check before an element out of range is touched.
            ASSERT_EQ(s.vpsPoints.value.size(), 2u);
            expectVector(s.vpsPoints.value[1].cameraRay, 0, 1, 0);
            expectVector(s.vpsPoints.value[1].point, 4, 5, 6);
            EXPECT_EQ(s.vpsPoints.value[0].variance, -1.0);
            EXPECT_EQ(s.vpsPoints.value[1].variance, 0.5);
        }});
    // The element type of the vector selects the recordVps overload, and the matches must then
    // land in vpsWgs and leave vpsPoints absent.
    cases.push_back({"VPS to WGS",
        [](recorder::Recorder &r) {
            std::vector<CameraRayToWgsMatch> m(1);
            m[0] = {{1, 0, 0}, {60, 24, 3}, -1};
            r.recordVps(15, m, 0);
        },
        [](const InputSample &s) {
            expectOnlyGroup(s, "vpsWgs");
            EXPECT_EQ(s.vpsCameraIndex, 0);
            ASSERT_EQ(s.vpsWgs.value.size(), 1u);
            EXPECT_EQ(s.vpsWgs.value[0].coordinates.latitude, 60.0);
            EXPECT_EQ(s.vpsWgs.value[0].coordinates.altitude, 3.0);
            EXPECT_EQ(s.vpsWgs.value[0].variance, -1.0);
        }});
    cases.push_back({"mono frame with features and intrinsics",
        [](recorder::Recorder &r) {
            // The order is focal length x and y, then principal point x and y. All four values
            // differ, so a mix-up between them fails the checks.
            const recorder::Intrinsics intrinsics{400, 410, 2, 1.5};
            r.recordMonoFrame(16, 4, 4, &gMonoFeature, 1, gPixels.data(), &intrinsics, ColorFormat::GRAY, 30);
        },
        [](const InputSample &s) {
            expectOnlyGroup(s, "frames");
            EXPECT_EQ(s.frameNumber, 0);
            ASSERT_EQ(s.frames.value.size(), 1u);
            const odometry::InputFrame &f = s.frames.value[0];
            EXPECT_EQ(f.time, 16.0);
            EXPECT_EQ(f.focalLengthX, 400.0);
            EXPECT_EQ(f.focalLengthY, 410.0);
            EXPECT_EQ(f.principalPointX, 2.0);
            EXPECT_EQ(f.principalPointY, 1.5);
            EXPECT_EQ(f.width, 4);
            EXPECT_EQ(f.height, 4);
            // No depth was recorded, yet the depth width still equals the image width; hasDepth is
            // what tells the two situations apart.
            EXPECT_EQ(f.depthWidth, 4);
            EXPECT_EQ(f.colorFormat, static_cast<int>(ColorFormat::GRAY));
            EXPECT_FALSE(f.missingBitmap);
            EXPECT_FALSE(f.hasDepth);
            ASSERT_EQ(f.features.size(), 1u);
            EXPECT_EQ(f.features[0].id, 5);
            EXPECT_EQ(f.features[0].x, 1.5f);
            EXPECT_EQ(f.features[0].y, 2.5f);
        }});
    cases.push_back({"stereo features without images",
        [](recorder::Recorder &r) { r.recordStereoFeatures(17, 4, 4, &gStereoFeature, 1); },
        [](const InputSample &s) {
            expectOnlyGroup(s, "frames");
            EXPECT_EQ(s.frameNumber, 1);
            ASSERT_EQ(s.frames.value.size(), 2u);
            // Only features were given, so both frames exist but are marked as having no bitmap.
            EXPECT_TRUE(s.frames.value[0].missingBitmap);
            EXPECT_TRUE(s.frames.value[1].missingBitmap);
            ASSERT_EQ(s.frames.value[1].features.size(), 1u);
            EXPECT_EQ(s.frames.value[0].features[0].x, 1.0f);
            EXPECT_EQ(s.frames.value[1].features[0].x, 3.0f);
            EXPECT_EQ(s.frames.value[1].features[0].y, 4.0f);
        }});
    cases.push_back({"RGB-D frame",
        [](recorder::Recorder &r) {
            // The color image is null and the depth image is not. The color frame must still be
            // listed, marked as missing its bitmap, so that depth stays at index 1.
            r.recordRGBDFrame(18, 4, 4, 4, 4, nullptr, gDepth.data(), ColorFormat::RGB, ColorFormat::GRAY16, 0.001,
                30, true);
        },
        [](const InputSample &s) {
            expectOnlyGroup(s, "frames");
            ASSERT_EQ(s.frames.value.size(), 2u);
            EXPECT_TRUE(s.frames.value[0].missingBitmap);
            const odometry::InputFrame &d = s.frames.value[1];
            EXPECT_TRUE(d.hasDepth);
            EXPECT_EQ(d.depthScale, 0.001);
            EXPECT_FALSE(d.depthUnaligned);
            EXPECT_EQ(d.colorFormat, static_cast<int>(ColorFormat::GRAY16));
        }});
    cases.push_back({"unaligned depth without a depth image",
        [](recorder::Recorder &r) {
            // This one call leaves two lines in the recording. The check here takes the first, and
            // the next case takes the second.
            r.recordUnalignedStereoDepth(19, 4, 4, &gMonoFeature, 1, 2, 2, nullptr, ColorFormat::GRAY16, 0.002,
                nullptr, ColorFormat::GRAY, 30);
        },
        [](const InputSample &s) {
            expectOnlyGroup(s, ""); // the recorder's dropped-frame line comes first
            EXPECT_EQ(s.time, 19.0);
        }});
    // Writes nothing, because its line came from the call in the case before. The two cases must
    // stay next to each other, or every later check would be given the wrong record.
    cases.push_back({"unaligned depth frames line", [](recorder::Recorder &) {},
        [](const InputSample &s) {
            expectOnlyGroup(s, "frames");
            ASSERT_GE(s.frames.value.size(), 1u);
            const odometry::InputFrame &d = s.frames.value[0];
            EXPECT_TRUE(d.hasDepth);
            EXPECT_TRUE(d.depthUnaligned);
            EXPECT_EQ(d.depthScale, 0.002);
            // The frame keeps its own 4 x 4 size while the depth is 2 x 2, so the two sizes must
            // be stored separately.
            EXPECT_EQ(d.width, 4);
            EXPECT_EQ(d.depthWidth, 2);
            EXPECT_EQ(d.depthHeight, 2);
            EXPECT_TRUE(d.missingBitmap);
            EXPECT_EQ(d.colorFormat, static_cast<int>(ColorFormat::NONE));
            ASSERT_EQ(d.features.size(), 1u);
        }});
    cases.push_back({"frame set with exposure, gain and descriptors",
        [](recorder::Recorder &r) {
            // Static, because frames[1] only points at descriptors, which in turn points into
            // freak. Both stay valid after the lambda returns, however long the recorder holds on
            // to them.
            static const std::vector<InputFreakFeature> freak = freakFeatures();
            static const InputFreakFeatures descriptors{freak.data(), freak.size()};
            InputFrame frames[2];
            for (InputFrame &f : frames) {
                f.data = gPixels.data();
                f.width = 4;
                f.height = 4;
                f.colorFormat = ColorFormat::GRAY;
            }
            frames[0].exposureTimeSeconds = 0.5f;
            frames[0].gain = 2.0f;
            frames[1].extraData = &descriptors;
            // extraData does not say what it points to; this tag does, so the two have to be set
            // together.
            frames[1].extraDataType = InputFrame::EXTRA_DATA_FREAK_FEATURES;
            r.recordFrameSet(InputFrameSet{frames, 2, 20.0, 0}, 30);
        },
        [](const InputSample &s) {
            expectOnlyGroup(s, "frames");
            // Frames 0 to 3 were used by the four frame cases above. The same number, padded to
            // eight digits, names the descriptor file checked below.
            EXPECT_EQ(s.frameNumber, 4);
            ASSERT_EQ(s.frames.value.size(), 2u);
            const odometry::InputFrame &f0 = s.frames.value[0];
            EXPECT_TRUE(f0.exposureTimeSeconds.present);
            EXPECT_EQ(f0.exposureTimeSeconds.value, 0.5f);
            EXPECT_EQ(f0.gain.value, 2.0f);
            EXPECT_EQ(f0.colorFormat, 5); // frame-set elements name no format
            EXPECT_EQ(s.frames.value[1].descriptorPath, "freak2/00000004.bin");
        }});
    cases.push_back({"dropped frame",
        [](recorder::Recorder &r) {
            InputFrame frame; // encoded video without its size cannot be recorded
            frame.data = gPixels.data();
            frame.width = 4;
            frame.height = 4;
            frame.colorFormat = ColorFormat::H264;
            // Like the unaligned depth call, this leaves two lines: one for the drop, which
            // carries no frame number (-1), and then a frames line.
            r.recordFrameSet(InputFrameSet{&frame, 1, 21.0, 0}, 30);
        },
        [](const InputSample &s) {
            expectOnlyGroup(s, "");
            EXPECT_EQ(s.time, 21.0);
            EXPECT_EQ(s.frameNumber, -1);
        }});
    // Empty write again: it checks the second line left by the dropped frame, where the frame is
    // still listed but has no bitmap.
    cases.push_back({"frames line after the dropped frame", [](recorder::Recorder &) {},
        [](const InputSample &s) {
            expectOnlyGroup(s, "frames");
            ASSERT_EQ(s.frames.value.size(), 1u);
            EXPECT_TRUE(s.frames.value[0].missingBitmap);
        }});
    // A trigger sets only triggerTag and the time, and none of the groups.
    cases.push_back({"trigger",
        [](recorder::Recorder &r) { r.recordJson(nlohmann::json{{"time", 22.0}, {"trigger", {{"tag", 3}}}}); },
        [](const InputSample &s) {
            expectOnlyGroup(s, "");
            EXPECT_EQ(s.time, 22.0);
            EXPECT_EQ(s.triggerTag, 3);
        }});
    // The text must come back character for character in jsonLine, not rebuilt from parsed values.
    cases.push_back({"pass-through text",
        [](recorder::Recorder &r) { r.recordJsonString(R"({"groundTruth":{"position":[1,2,3]},"time":23.0})"); },
        [](const InputSample &s) {
            expectOnlyGroup(s, "jsonLine");
            EXPECT_EQ(s.jsonLine.value, R"({"groundTruth":{"position":[1,2,3]},"time":23.0})");
        }});
    return cases;
}

// Records all cases into one folder, reads them back in step, then checks the video, data and
// descriptor files left beside each other.
TEST(ReplayReaderRecordedLines, EveryRecordedKindReadsBackFieldByField) {
    kelvaro_test::TempDir dir;
    const std::vector<LineCase> cases = lineCases();
    odometry::Parameters parameters;
    // Has to be set before the recorder is built from these parameters. The frames' pixels are
    // later expected as raw video in data.bin.
    parameters.odometry.recordRawFrames = true;
    {
        // The inner block destroys the recorder before the reader opens the folder, so that
        // reading does not start while output is still held open or unwritten.
        auto rec = recorder::Recorder::build(dir.path(), parameters, "data.jsonl");
        for (const LineCase &c : cases) c.write(*rec);
    }
    auto reader = replay::createInputJSONL(dir.path(), parameters, false);
    InputSample record;
    ASSERT_TRUE(reader->process(record)); // header
    expectOnlyGroup(record, "");
    EXPECT_EQ(record.time, 0.0);
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Fatal on purpose: if the data ended early, going on would check the remaining cases
        // against a stale record. A fatal failure inside c.check leaves only that check, so the
        // loop still moves on to the next record.
        ASSERT_TRUE(reader->process(record));
        c.check(record);
    }
    // Pins the total: a recorder call that wrote one line too many would be caught here even if
    // every case had matched.
    EXPECT_FALSE(reader->process(record));

    // The raw video of camera 0 and 1 makes two cameras.
    EXPECT_EQ(reader->cameraCount(), 2);
    // Starts as true so that the false expected below proves that videoPath really wrote to it.
    bool imageFolder = true;
    EXPECT_EQ(reader->videoPath(0, imageFolder), dir / "data.bin");
    EXPECT_FALSE(imageFolder);
    EXPECT_EQ(reader->dataPath(), dir / "data.jsonl");

    // The descriptor file the frame set names holds what was recorded.
    replay::FreakLayout layout;
    // The layout is found from the folder first, since readFreakFile needs it to interpret the
    // bytes.
    ASSERT_TRUE(replay::freakLayoutOfFolder(dir.path(), layout));
    EXPECT_EQ(layout, replay::FreakLayout::COMPACT);
    std::vector<odometry::FreakDescriptorFeature> read;
    ASSERT_TRUE(replay::readFreakFile(replay::freakDescriptorPath(dir.path(), "freak2/00000004.bin"), layout, read));
    const std::vector<InputFreakFeature> written = freakFeatures();
    ASSERT_EQ(read.size(), written.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(std::memcmp(read[i].descriptor.data(), written[i].descriptor, 64), 0);
        EXPECT_EQ(read[i].x, written[i].x);
        EXPECT_EQ(read[i].y, written[i].y);
        EXPECT_EQ(read[i].attribute1, written[i].attribute1);
        // The second attribute byte, returned as a float.
        EXPECT_EQ(read[i].attribute2, 200.0f);
        EXPECT_EQ(read[i].attribute3, -1.0f);
    }
}

// Checks that a reset goes back to the very beginning, header included, and that a second pass
// gives the same times as the first.
TEST(ReplayReaderRecordedLines, ResetReadsTheSameRecordsAgain) {
    kelvaro_test::TempDir dir;
    odometry::Parameters parameters;
    {
        auto rec = recorder::Recorder::build(dir.path(), parameters, "data.jsonl");
        for (int k = 0; k < 3; ++k) rec->recordAcc(k, {double(k), 0, 0});
    }
    auto reader = replay::createInputJSONL(dir.path(), parameters, false);
    std::vector<double> first, second;
    InputSample record;
    while (reader->process(record)) first.push_back(record.time);
    reader->reset();
    while (reader->process(record)) second.push_back(record.time);
    // The first 0 is the header record and the second is the sample with k = 0, so three samples
    // give four records.
    EXPECT_EQ(first, (std::vector<double>{0, 0, 1, 2}));
    EXPECT_EQ(second, first);
    // Only accelerometer samples were recorded, so no camera is counted.
    EXPECT_EQ(reader->cameraCount(), 0);
    // A data file gone at the restart ends the data instead of failing.
    std::remove((dir / "data.jsonl").c_str());
    reader->reset();
    EXPECT_FALSE(reader->process(record));
}

} // namespace recorded_lines_test
} // namespace kelvaro
