/*
 * Builds the JSON text of an output in two stages. While outputs are produced, JsonExtras::update
 * overwrites keys in one long-lived document and stores its text in the output. When a reader asks
 * for it, InternalOutput::asJson parses that text again and lays the output's own fields over it.
 * Since the document outlives each output, a key that is not rewritten keeps its earlier value.
 */
#include "api/output_json.hpp"

#include <nlohmann/json.hpp>

#include "api/output_conversion.hpp"
#include "kelvaro/gnss_vio_output.hpp"
#include "odometry/sync/output.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace api {
namespace {

using json = nlohmann::json;

// Starting values of the extras. Keys that update does not touch stay as given here, such as the
// empty poseTrail while trails are off; keys missing here, such as trackingQuality, are added by
// update.
const char *const EXTRAS_TEMPLATE = R"({
    "positionCovariance": null,
    "velocityCovariance": null,
    "focalLength": 0.0,
    "travelledDistance": 0.0,
    "travelledDistanceXY": 0.0,
    "biasMean": {"gyroscopeAdditive": null, "accelerometerAdditive": null, "accelerometerTransform": null},
    "biasCovarianceDiagonal": {"gyroscopeAdditive": null, "accelerometerAdditive": null, "accelerometerTransform": null},
    "stationary": false,
    "stationaryVisual": false,
    "poseTrail": []
})";

// Each inner pair starts with a string, which makes nlohmann build an object instead of an array
// of arrays.
json vector3(double x, double y, double z) { return json{{"x", x}, {"y", y}, {"z", z}}; }
json vector3(const Vector3d &v) { return vector3(v.x, v.y, v.z); }
json vector3(const Eigen::Vector3d &v) { return vector3(v.x(), v.y(), v.z()); }

json quaternion(const Quaternion &q) { return json{{"w", q.w}, {"x", q.x}, {"y", q.y}, {"z", q.z}}; }

// An array of three row arrays, so element [r][c] of the text is row r, column c; the Eigen
// overload below gives the same layout.
json matrix3(const Matrix3x3 &m) {
    json rows = json::array();
    for (const auto &row : m) rows.push_back(json::array({row[0], row[1], row[2]}));
    return rows;
}

json matrix3(const Eigen::Matrix3d &m) {
    json rows = json::array();
    for (int r = 0; r < 3; ++r) rows.push_back(json::array({m(r, 0), m(r, 1), m(r, 2)}));
    return rows;
}

const char *trackingStatusName(TrackingStatus status) {
    switch (status) {
    case TrackingStatus::INIT: return "INIT";
    case TrackingStatus::TRACKING: return "TRACKING";
    case TrackingStatus::LOST_TRACKING: return "LOST_TRACKING";
    }
    // Reached only by a value outside the enum, for example from a cast integer. The switch has no
    // default, so compilers can warn when a new enumerator lacks a name.
    util::throwError("invalid tracking status");
}

const char *gnssStatusName(GnssVioOutputStatus status) {
    switch (status) {
    case GnssVioOutputStatus::VIO: return "VIO";
    case GnssVioOutputStatus::GNSS: return "GNSS";
    case GnssVioOutputStatus::VPS: return "VPS";
    }
    util::throwError("invalid GnssVioOutputStatus status");
}

// Compact, UTF-8 kept as it is; NaN and infinities become null.
std::string serialise(const json &document) { return document.dump(-1, ' ', false, json::error_handler_t::replace); }

} // namespace

// Defined here so that the header does not need to include nlohmann's.
struct JsonExtras::Document {
    json value = json::parse(EXTRAS_TEMPLATE);
};

JsonExtras::JsonExtras() : document(new Document()) {}
// Has to be defined where Document is complete, because unique_ptr deletes it here.
JsonExtras::~JsonExtras() = default;

// Changes the shared document without locking, so calls must not overlap; the converter makes them
// under its output mutex. The pose trail in `converted` must already be filled.
void JsonExtras::update(const odometry::Output &output, double travelledDistance, double travelledDistanceXY,
    bool withPoseTrail, InternalOutput &converted) {
    json &d = document->value;
    d["positionCovariance"] = matrix3(output.getPositionCovariance());
    d["velocityCovariance"] = matrix3(output.getVelocityCovariance());
    d["focalLength"] = static_cast<double>(output.focalLength);
    d["travelledDistance"] = travelledDistance;
    d["travelledDistanceXY"] = travelledDistanceXY;
    json &mean = d["biasMean"];
    mean["gyroscopeAdditive"] = vector3(output.getGyroscopeAdditiveBias());
    mean["accelerometerAdditive"] = vector3(output.getAccelerometerAdditiveBias());
    mean["accelerometerTransform"] = vector3(output.getAccelerometerTransformBias());
    json &variance = d["biasCovarianceDiagonal"];
    variance["gyroscopeAdditive"] = vector3(output.getGyroscopeAdditiveBiasVariance());
    variance["accelerometerAdditive"] = vector3(output.getAccelerometerAdditiveBiasVariance());
    variance["accelerometerTransform"] = vector3(output.getAccelerometerTransformBiasVariance());
    d["stationaryImu"] = output.stationaryImu;
    d["stationaryVisual"] = output.stationaryVisual;
    // Widening shows the float's exact value: 0.1f is written as 0.10000000149011612.
    d["trackingQuality"] = static_cast<double>(output.trackingQuality);
    // An output without a height must not repeat an earlier output's value.
    if (output.hasAboveGroundLevel) {
        d["aboveGroundLevelMeters"] = output.aboveGroundLevelMeters;
    } else {
        d.erase("aboveGroundLevelMeters");
    }
    if (withPoseTrail) {
        // Built anew each time; appending to the stored array would pile up the trails of earlier
        // outputs.
        json trail = json::array();
        for (const Pose &pose : converted.poseTrail) {
            trail.push_back(json{{"time", pose.time}, {"position", vector3(pose.position)},
                {"orientation", quaternion(pose.orientation)}});
        }
        d["poseTrail"] = std::move(trail);
    }
    // A snapshot as text, so later updates of the document do not alter outputs already handed
    // out.
    converted.jsonExtras = serialise(d);
}

// Reads only this output's own fields, not the shared extras document, so it works long after
// delivery. The text is built again on each call.
std::string InternalOutput::asJson() const {
    json d = json::object();
    // Extras go in first so that the keys below win where both exist, as with the two covariances.
    // Without extras only the main keys appear. A NaN was already written as null and stays null
    // after parsing.
    if (!jsonExtras.empty()) {
        const json extras = json::parse(jsonExtras);
        for (auto it = extras.begin(); it != extras.end(); ++it) d[it.key()] = it.value();
    }
    d["time"] = pose.time;
    d["position"] = vector3(pose.position);
    d["orientation"] = quaternion(pose.orientation);
    d["velocity"] = vector3(velocity);
    d["angularVelocity"] = vector3(angularVelocity);
    d["acceleration"] = vector3(acceleration);
    d["status"] = trackingStatusName(status);
    d["positionCovariance"] = matrix3(positionCovariance);
    d["velocityCovariance"] = matrix3(velocityCovariance);
    // The key is left out entirely when the output has no global pose.
    if (globalPose) {
        const GnssVioOutput &g = *globalPose;
        d["globalPose"] = json{
            {"coordinates",
                {{"latitude", g.coordinates.latitude}, {"longitude", g.coordinates.longitude},
                    {"altitude", g.coordinates.altitude}}},
            {"orientation", quaternion(g.orientation)},
            {"velocity", vector3(g.velocity)},
            {"enuPositionCovariance", matrix3(g.enuPositionCovariance)},
            {"velocityCovariance", matrix3(g.velocityCovariance)},
            {"status", gnssStatusName(g.status)},
        };
    }
    return serialise(d);
}

} // namespace api
} // namespace kelvaro
