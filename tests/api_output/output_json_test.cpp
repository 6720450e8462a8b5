/*
 * Pins down the JSON text of outputs. Tests either fill an InternalOutput by hand or run an
 * odometry output through a ConverterRig, whose parameters decide whether extra keys are written,
 * and then call asJson. Raw text is compared where number formatting matters, because parsing
 * would hide it; parsed documents serve where only keys or values count.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../error_text.hpp"
#include "api/gnss_vio_output.hpp"
#include "output_fixture.hpp"
#include "util/gnss_converter.hpp"

namespace kelvaro {
namespace output_json_test {

using namespace output_fixture;

const std::string ZERO_MATRIX = "[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]]";
const std::string ZERO_VECTOR = R"({"x":0.0,"y":0.0,"z":0.0})";

// The keys of a JSON object text, in the order they are written.
std::vector<std::string> keysOf(const std::string &text) {
    std::vector<std::string> keys;
    // nlohmann::json keeps object keys in a sorted map by default, so the list comes out
    // alphabetical and the expected lists have to be alphabetical too.
    const nlohmann::json document = nlohmann::json::parse(text);
    for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(OutputJson, ZeroInitOutputWithoutExtras) {
    // A default object already has an identity orientation and the status INIT. Optional parts
    // such as globalPose leave no key behind when unset.
    api::InternalOutput output;
    const std::string expected = std::string("{") + "\"acceleration\":" + ZERO_VECTOR +
        ",\"angularVelocity\":" + ZERO_VECTOR + ",\"orientation\":{\"w\":1.0,\"x\":0.0,\"y\":0.0,\"z\":0.0}" +
        ",\"position\":" + ZERO_VECTOR + ",\"positionCovariance\":" + ZERO_MATRIX + ",\"status\":\"INIT\"" +
        ",\"time\":0.0,\"velocity\":" + ZERO_VECTOR + ",\"velocityCovariance\":" + ZERO_MATRIX + "}";
    EXPECT_EQ(expected, output.asJson());
    // The same text every time.
    EXPECT_EQ(expected, output.asJson());
    EXPECT_EQ("", static_cast<const VioOutput &>(VioOutput()).asJson());
}

TEST(OutputJson, InvalidStatusesThrow) {
    api::InternalOutput output;
    output.status = static_cast<TrackingStatus>(5);
    EXPECT_EQ("Kelvaro error: invalid tracking status",
        test::errorText<std::runtime_error>([&] { output.asJson(); }));
    // With a valid tracking status restored, the global status is the only invalid value left and
    // its own message can surface.
    output.status = TrackingStatus::TRACKING;
    auto global = std::make_shared<api::GnssVioOutputImpl>();
    global->status = static_cast<GnssVioOutputStatus>(-1);
    output.globalPose = global;
    EXPECT_EQ("Kelvaro error: invalid GnssVioOutputStatus status",
        test::errorText<std::runtime_error>([&] { output.asJson(); }));
}

TEST(OutputJson, NumbersAsTheSerialiserWritesThem) {
    api::InternalOutput output;
    output.status = TrackingStatus::LOST_TRACKING;
    output.pose.time = 1.5;
    // JSON has no NaN or infinity, so the serialiser writes null for both. Negative zero keeps its
    // sign, and 1e-300 is written with an exponent.
    output.pose.position = {std::numeric_limits<double>::quiet_NaN(), -0.0, 1e-300};
    output.velocity = {std::numeric_limits<double>::infinity(), 0.1, 123456789.0};
    const nlohmann::json d = nlohmann::json::parse(output.asJson());
    EXPECT_TRUE(d["position"]["x"].is_null());
    EXPECT_TRUE(d["velocity"]["x"].is_null());
    // The raw text is searched because a parsed -0.0 compares equal to 0.0.
    const std::string text = output.asJson();
    EXPECT_NE(std::string::npos, text.find(R"("position":{"x":null,"y":-0.0,"z":1e-300})")) << text;
    EXPECT_NE(std::string::npos, text.find(R"("velocity":{"x":null,"y":0.1,"z":123456789.0})")) << text;
    EXPECT_NE(std::string::npos, text.find(R"("status":"LOST_TRACKING")"));
}

TEST(OutputJson, ExtrasFollowEveryOutput) {
    odometry::Parameters parameters;
    parameters.odometry.outputJsonExtras = true;
    ConverterRig rig(parameters);
    odometry::Output o = odometryOutput(1.0);
    // 0.1 has no exact binary form, so widening the float shows up as 0.10000000149011612 in the
    // text, while 0.5 is exact and stays short.
    o.trackingQuality = 0.1f;
    o.focalLength = 0.5f;
    o.stationaryImu = true;
    // The flag decides whether the height key is written; the second output below leaves it unset
    // and has no such key.
    o.hasAboveGroundLevel = true;
    o.aboveGroundLevelMeters = 12.5;
    addTrail(o, 2);
    const auto first = rig.convert(o);
    const std::string text = first->asJson();
    const std::vector<std::string> fullKeys{"aboveGroundLevelMeters", "acceleration", "angularVelocity",
        "biasCovarianceDiagonal", "biasMean", "focalLength", "orientation", "poseTrail", "position",
        "positionCovariance", "stationary", "stationaryImu", "stationaryVisual", "status", "time",
        "trackingQuality", "travelledDistance", "travelledDistanceXY", "velocity", "velocityCovariance"};
    EXPECT_EQ(fullKeys, keysOf(text));
    // The identity orientation conjugated: negative zeros.
    EXPECT_NE(std::string::npos, text.find(R"("orientation":{"w":1.0,"x":-0.0,"y":-0.0,"z":-0.0})")) << text;
    // Single precision widened before writing.
    EXPECT_NE(std::string::npos, text.find(R"("trackingQuality":0.10000000149011612)")) << text;
    EXPECT_NE(std::string::npos, text.find(R"("focalLength":0.5,)")) << text;
    EXPECT_NE(std::string::npos, text.find(R"("stationary":false,"stationaryImu":true,"stationaryVisual":false)"));
    // The key is present with an empty array although the output carries two trail entries.
    EXPECT_NE(std::string::npos, text.find(R"("poseTrail":[])")) << "pose trail option off";
    EXPECT_NE(std::string::npos, text.find(R"("aboveGroundLevelMeters":12.5)"));
    EXPECT_NE(std::string::npos,
        text.find(R"("biasMean":{"accelerometerAdditive":{"x":0.0,"y":0.0,"z":0.0},"accelerometerTransform")"));
    EXPECT_EQ(std::string::npos, text.find(" "));
    EXPECT_EQ(std::string::npos, text.find("magnetometer"));

    // An output without a height does not repeat the earlier one's.
    odometry::Output later = odometryOutput(2.0, Eigen::Vector3d(3, 4, 0));
    // The text already counts this output's own step, sqrt(9 + 16) = 5 from the first position,
    // with no vertical part. The travelledDistance field of the object, by contrast, holds the
    // total from before the update.
    const auto second = rig.convert(later);
    const std::string secondText = second->asJson();
    EXPECT_EQ(std::string::npos, secondText.find("aboveGroundLevelMeters")) << secondText;
    EXPECT_NE(std::string::npos, secondText.find(R"("travelledDistance":5.0,"travelledDistanceXY":5.0)"));
    // The first output's text is a snapshot.
    EXPECT_EQ(text, first->asJson());
}

TEST(OutputJson, PoseTrailOptionWritesTheConvertedTrail) {
    odometry::Parameters parameters;
    parameters.odometry.outputJsonExtras = true;
    parameters.odometry.outputJsonPoseTrail = true;
    ConverterRig rig(parameters);
    odometry::Output o = odometryOutput(1.0);
    addTrail(o, 2);
    const nlohmann::json d = nlohmann::json::parse(rig.convert(o)->asJson());
    ASSERT_EQ(2u, d["poseTrail"].size());
    // Entry 1 has time 1.0 - 0.1 * 2 = 0.8 and position (1, 2, 3). The negative zeros show that
    // its orientation was conjugated like the main one.
    EXPECT_EQ(R"({"orientation":{"w":1.0,"x":-0.0,"y":-0.0,"z":-0.0},"position":{"x":1.0,"y":2.0,"z":3.0},"time":0.8})",
        d["poseTrail"][1].dump());
    // Extras off: no extras keys at all.
    ConverterRig plain;
    const std::vector<std::string> plainKeys{"acceleration", "angularVelocity", "orientation", "position",
        "positionCovariance", "status", "time", "velocity", "velocityCovariance"};
    // The same input still carries its trail, yet without the extras option even the poseTrail key
    // is absent.
    EXPECT_EQ(plainKeys, keysOf(plain.convert(o)->asJson()));
}

TEST(OutputJson, GlobalPoseObject) {
    ConverterRig rig;
    odometry::Output o = odometryOutput(1.0);
    o.hasGnssConverter = true;
    o.globalOutputEnabled = true;
    o.gnssConverter = util::GnssConverter(WgsCoordinates{60.0, 25.0, 0.0});
    o.globalStatus = 2;
    const std::string text = rig.convert(o)->asJson();
    const nlohmann::json d = nlohmann::json::parse(text);
    std::vector<std::string> keys;
    // Were globalPose absent, operator[] on this non-const document would insert a null, the loop
    // would not run and the key comparison would fail.
    for (auto it = d["globalPose"].begin(); it != d["globalPose"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ((std::vector<std::string>{"coordinates", "enuPositionCovariance", "orientation", "status", "velocity",
                  "velocityCovariance"}),
        keys);
    EXPECT_EQ("VPS", d["globalPose"]["status"]);
    // The odometry position is zero, so the coordinates are the converter's origin itself.
    EXPECT_NEAR(60.0, d["globalPose"]["coordinates"]["latitude"].get<double>(), 1e-9);
    EXPECT_EQ((std::vector<std::string>{"acceleration", "angularVelocity", "globalPose", "orientation", "position",
                  "positionCovariance", "status", "time", "velocity", "velocityCovariance"}),
        keysOf(text));
}

} // namespace output_json_test
} // namespace kelvaro
