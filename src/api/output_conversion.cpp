/*
 * Fills pooled output objects from odometry results and passes them on as shared pointers to
 * const. processOutput takes an object from the pool, lets convert copy the state and move it to
 * the output frame, attaches a global pose when one is enabled, then updates the travel totals and
 * JSON extras and delivers. Two mutexes split the shared state: one covers the pools, sinks,
 * totals and extras, the other the camera lists. They are not held together, since convert runs
 * between the two locked sections of processOutput.
 */
#include "api/output_conversion.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "api/camera_pose.hpp"
#include "api/gnss_vio_output.hpp"
#include "api/output_json.hpp"
#include "api/output_processor.hpp"
#include "odometry/math/pose.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"
#include "util/allocator.hpp"
#include "util/error.hpp"

namespace kelvaro {

CameraPose VioOutput::getCameraPose(int) const {
    // The base output knows no cameras.
    throw std::out_of_range("invalid vector subscript");
}

// Empty text here; InternalOutput overrides this with the full document.
std::string VioOutput::asJson() const { return std::string(); }

VioOutput::~VioOutput() = default;

namespace api {

CameraPose InternalOutput::getCameraPose(int cameraIndex) const {
    // Both lists are checked because they can differ in length: processed cameras may be paired
    // with the calibration's transforms. With 2 cameras and 1 transform, index 1 throws although a
    // camera exists for it.
    if (cameraIndex < 0 || static_cast<std::size_t>(cameraIndex) >= cameraToOutput.size() ||
        static_cast<std::size_t>(cameraIndex) >= cameras.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    const std::size_t i = static_cast<std::size_t>(cameraIndex);
    return buildCameraPose(pose, velocity, angularVelocity, cameras[i], cameraToOutput[i]);
}

OutputConverter::~OutputConverter() = default;

namespace {

// The comparison is strict: samples exactly 0.5 s apart are not counted.
constexpr double TRAVEL_SAMPLE_INTERVAL = 0.5; // seconds between counted travel samples
// A squared length, so the limit is an offset of 1e-6 between the IMU and output origins. Below it
// the velocity and acceleration are passed through unchanged.
constexpr double MIN_LEVER_ARM_SQUARED = 1e-12;

Vector3d toApi(const Eigen::Vector3d &v) { return {v.x(), v.y(), v.z()}; }

// Copies by index because Eigen stores matrices column by column by default while the public array
// is indexed by row; a raw memory copy would transpose the matrix.
void copyMatrix(const Eigen::Matrix3d &from, Matrix3x3 &to) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) to[r][c] = from(r, c);
}

// Parameters are read once in the constructor and stay constant, so convert and outputPose use
// them without a lock. Everything that changes between outputs belongs to outputMutex or
// cameraMutex.
class OutputConverterImpl : public OutputConverter {
public:
    OutputConverterImpl(const odometry::Parameters &parameters, OutputProcessor *outputProcessor)
        : imuToOutput(parameters.imuToOutput),
          imuForward(parameters.imuForward),
          outputIsImu(parameters.imuToOutput == Eigen::Matrix4d::Identity()),
          jsonExtrasOn(parameters.odometry.outputJsonExtras),
          jsonPoseTrail(parameters.odometry.outputJsonPoseTrail),
          withholdVioOutputs(parameters.odometry.suppressVioOutputs),
          outputProcessor(outputProcessor),
          outputStore("API output store"),
          gnssStore("GNSS VIO output store") {}

    void setCalibrationCameras(const std::vector<std::shared_ptr<const Camera>> &cameras,
        const std::vector<Matrix4x4> &cameraToOutput) override {
        // Cameras and transforms change under one lock, so convert cannot pair new cameras with
        // old transforms.
        std::lock_guard<std::mutex> lock(cameraMutex);
        calibrationCameras = cameras;
        cameraTransforms = cameraToOutput;
    }

    void setProcessedFrameCameras(const std::vector<std::shared_ptr<const Camera>> &cameras,
        const std::vector<Matrix4x4> &cameraToOutput) override {
        std::lock_guard<std::mutex> lock(cameraMutex);
        processedCameras = cameras;
        processedTransforms = cameraToOutput;
    }

    // The sinks are called under the output mutex; a sink connected while
    // outputs flow must not be swapped under a running call.
    void setRecorderSink(VioOutputSink sink) override {
        std::lock_guard<std::mutex> lock(outputMutex);
        recorderSink = std::move(sink);
    }
    void setDebugSink(VioOutputSink sink) override {
        std::lock_guard<std::mutex> lock(outputMutex);
        debugSink = std::move(sink);
    }

    void processOutput(const odometry::Output &o) override {
        std::shared_ptr<InternalOutput> output;
        {
            // Held only while taking the object. The conversion below works on an object this call
            // alone owns, so it needs no output lock and does not delay other callers.
            std::lock_guard<std::mutex> lock(outputMutex);
            output = takeFrom(outputStore);
        }
        if (!output) {
            util::logError("Out of output objects. Do not store VioOutput!");
            return;
        }
        // A free object may still hold the global output of its previous use;
        // let it go before taking a new one so the two pools stay in step.
        output->globalPose.reset();

        convert(o, *output);

        // The global pose is filled from the already converted output, so this must come after
        // convert.
        if (o.hasGnssConverter && o.globalOutputEnabled) {
            std::shared_ptr<GnssVioOutputImpl> global;
            {
                std::lock_guard<std::mutex> lock(outputMutex);
                global = takeFrom(gnssStore);
            }
            if (!global) {
                util::logError("Out of output objects. Do not store GnssVioOutput!");
                // Leaving here drops the whole output: no sink sees it, and neither the travel
                // totals nor the extras advance.
                return;
            }
            global->fill(*output, o.gnssConverter,
                static_cast<GnssVioOutputStatus>(odometry::toApiGnssVioStatus(o.globalStatus)),
                o.getOrientation(), imuForward);
            output->globalPose = std::move(global);
        }

        // Held until the end, through delivery, so sinks run one at a time. The mutex is not
        // recursive: a sink must not call processOutput or a sink setter of this converter, or it
        // would block on itself.
        std::lock_guard<std::mutex> lock(outputMutex);
        // Copied before the update below, whereas the extras get the totals after it. With a total
        // of 3.0 and a counted step of 0.5, this field says 3.0 and the extras say 3.5.
        output->travelledDistance = travelledDistance;
        output->travelledDistanceXY = travelledDistanceXY;
        updateTravelledDistance(o.time, o.getPosition());
        if (jsonExtrasOn) {
            jsonExtras.update(o, travelledDistance, travelledDistanceXY, jsonPoseTrail, *output);
        } else {
            output->jsonExtras.clear();
        }
        // From here on the object is shared with receivers that may keep it, so it must not be
        // written any more. New fields have to be filled above this line.
        const std::shared_ptr<const VioOutput> shared = output;
        if (recorderSink) recorderSink(shared);
        // Withholding affects only the output processor; the recorder and debug sinks still
        // receive the output.
        if (!withholdVioOutputs && outputProcessor) outputProcessor->addVioOutput(shared);
        if (debugSink) debugSink(shared);
    }

private:
    // Null when the pool is exhausted (every object held elsewhere).
    template <typename T>
    static std::shared_ptr<T> takeFrom(util::Allocator<T> &store) {
        return store.tryNext();
    }

    // Output-frame pose of an odometry pose (world-to-IMU orientation).
    Pose outputPose(double time, const Eigen::Vector3d &p, const Eigen::Vector4d &q) const {
        Pose pose;
        pose.time = time;
        // Set only when imuToOutput equals the identity exactly; a matrix that is merely close
        // takes the general path below.
        if (outputIsImu) {
            pose.position = toApi(p);
            // Negating the vector part inverts the unit quaternion, giving IMU-to-world, and the
            // scalar moves from first to last place. For example (0.707, 0, 0, 0.707) becomes (0,
            // 0, -0.707, 0.707).
            pose.orientation = {-q(1), -q(2), -q(3), q(0)};
            return pose;
        }
        // Treats the output frame like a camera attached to the IMU. Converting back with an
        // identity transform then yields the pose of the output frame itself, with the same
        // world-to-frame quaternion convention as the input.
        const Eigen::Matrix4d worldToOutput = odometry::poseToWorldToCamera(p, q, imuToOutput);
        Eigen::Vector3d position;
        Eigen::Vector4d orientation;
        odometry::worldToCameraToPose(worldToOutput, Eigen::Matrix4d::Identity(), position, orientation);
        KELVARO_ASSERT(!position.hasNaN() && !orientation.hasNaN(), 8120);
        pose.position = toApi(position);
        pose.orientation = {-orientation(1), -orientation(2), -orientation(3), orientation(0)};
        return pose;
    }

    // The object comes from a pool and may carry values of an earlier output, so every field needs
    // to be assigned or cleared here, also when the source has nothing to offer.
    void convert(const odometry::Output &o, InternalOutput &out) {
        out.pointCloud = o.pointCloud;
        out.tag = static_cast<std::int32_t>(o.tag);
        {
            // One lock covers both choices, so the cameras and transforms come from the same
            // moment. Processed cameras without transforms of their own use the calibration's,
            // which then must be in the same camera order.
            std::lock_guard<std::mutex> lock(cameraMutex);
            const bool processed = !processedCameras.empty();
            out.cameraToOutput = processed && !processedTransforms.empty() ? processedTransforms : cameraTransforms;
            out.cameras = processed ? processedCameras : calibrationCameras;
        }

        const std::size_t trailSize = o.poseTrailSize();
        // Clearing keeps the vector's capacity, so a reused object rarely needs to allocate for
        // its trail.
        out.poseTrail.clear();
        out.poseTrail.reserve(trailSize);
        const odometry::Output::PoseTrailPose *trail = o.poseTrailData();
        for (std::size_t i = 0; i < trailSize; ++i) {
            out.poseTrail.push_back(outputPose(trail[i].time, trail[i].position, trail[i].orientation));
        }

        const Eigen::Vector3d p = o.getPosition();
        const Eigen::Vector4d q = o.getOrientation();
        out.pose = outputPose(o.time, p, q);

        // Cleared even without point features, so that a reused object does not show old points.
        out.featurePoints.clear();
        if (o.pointFeatures) {
            for (const odometry::PointFeature &f : *o.pointFeatures) {
                FeaturePoint point;
                point.id = f.id;
                point.pixelCoordinates = {f.pixelCoordinates.x(), f.pixelCoordinates.y()};
                point.position = toApi(f.position);
                point.status = f.status;
                out.featurePoints.push_back(point);
            }
        }

        out.status = static_cast<TrackingStatus>(odometry::toApiTrackingStatus(o.status));

        const Eigen::Vector3d v = o.getVelocity();
        const Eigen::Vector3d w = o.angularVelocity.cast<double>();
        const Eigen::Vector3d a = o.acceleration.cast<double>();
        const Eigen::Vector3d t = imuToOutput.block<3, 1>(0, 3);
        // The output origin moves differently from the IMU when the two are apart and the device
        // turns. This check also keeps the division by the squared length of l below away from
        // zero, as rotation preserves length.
        if (t.squaredNorm() < MIN_LEVER_ARM_SQUARED) {
            out.velocity = toApi(v);
            out.acceleration = toApi(a);
        } else {
            // Output origin seen from the IMU, in world coordinates.
            const Eigen::Vector3d r = -imuToOutput.block<3, 3>(0, 0).transpose() * t;
            const Eigen::Matrix3d imuToWorld =
                odometry::poseToCameraMatrix(p, q, Eigen::Matrix4d::Identity()).block<3, 3>(0, 0);
            const Eigen::Vector3d l = imuToWorld * r;
            // Velocity added by the rotation. With l = (0, 0, -0.1) and w = (2, 0, 0), wl is (0,
            // 0.2, 0). The factor below is then 0.04 / 0.01 = 4, and the acceleration gains (0, 0,
            // 0.4), pointing from the output origin back towards the IMU.
            const Eigen::Vector3d wl = w.cross(l);
            out.velocity = toApi(v + wl);
            // Centripetal acceleration of the output origin.
            out.acceleration = toApi(a - (wl.squaredNorm() / l.squaredNorm()) * l);
        }
        out.angularVelocity = toApi(w);

        out.focalLength = o.focalLength;
        out.stationaryVisual = o.stationaryVisual;
        out.stationaryImu = o.stationaryImu;
        copyMatrix(o.getPositionCovariance(), out.positionCovariance);
        copyMatrix(o.getVelocityCovariance(), out.velocityCovariance);
        out.gyroscopeAdditiveBias = toApi(o.gyroscopeAdditiveBias);
        out.accelerometerAdditiveBias = toApi(o.accelerometerAdditiveBias);
        out.magnetometerAdditiveBias = toApi(o.magnetometerBias);
        out.accelerometerTransformBias = toApi(o.accelerometerTransformBias);
        out.gyroscopeAdditiveBiasVariance = toApi(o.gyroscopeAdditiveBiasVariance);
        out.accelerometerAdditiveBiasVariance = toApi(o.accelerometerAdditiveBiasVariance);
        out.magnetometerAdditiveBiasVariance = toApi(o.magnetometerBiasVariance);
        out.accelerometerTransformBiasVariance = toApi(o.accelerometerTransformBiasVariance);
        // Kept as the raw code, whereas the global pose receives the status mapped to the public
        // enum.
        out.gnssVioStatusCode = o.globalStatus;
        out.trackingQuality = o.trackingQuality;
        out.hasAboveGroundLevel = o.hasAboveGroundLevel;
        // Zero rather than the value left over in the pooled object; readers must check
        // hasAboveGroundLevel first.
        out.aboveGroundLevelMeters = o.hasAboveGroundLevel ? o.aboveGroundLevelMeters : 0.0;
    }

    // Counts travel between samples at least half a second apart, in the IMU
    // frame, starting from the origin.
    void updateTravelledDistance(double time, const Eigen::Vector3d &position) {
        // Time and position advance only with a counted sample, so slow movement adds up until the
        // next one. Outputs at 10.0, 10.3 and 10.6 s count at 10.0, measured from the origin, and
        // at 10.6, with the step spanning both intervals.
        if (time - lastTravelTime > TRAVEL_SAMPLE_INTERVAL) {
            const Eigen::Vector3d step = position - lastTravelPosition;
            travelledDistance += step.norm();
            travelledDistanceXY += step.head<2>().norm();
            lastTravelPosition = position;
            lastTravelTime = time;
        }
    }

    const Eigen::Matrix4d imuToOutput;
    const Eigen::Vector3d imuForward;
    const bool outputIsImu;
    const bool jsonExtrasOn;
    const bool jsonPoseTrail;
    const bool withholdVioOutputs;
    OutputProcessor *const outputProcessor;
    VioOutputSink recorderSink;
    VioOutputSink debugSink;

    // Guards the sinks, both pools, the travel totals and jsonExtras, which has no lock of its
    // own.
    std::mutex outputMutex;
    util::Allocator<InternalOutput> outputStore;
    util::Allocator<GnssVioOutputImpl> gnssStore;
    double travelledDistance = 0.0;
    double travelledDistanceXY = 0.0;
    double lastTravelTime = 0.0;
    Eigen::Vector3d lastTravelPosition = Eigen::Vector3d::Zero();
    JsonExtras jsonExtras;

    // Separate from outputMutex, so cameras can be changed while an output is being delivered.
    std::mutex cameraMutex;
    std::vector<std::shared_ptr<const Camera>> calibrationCameras;
    std::vector<std::shared_ptr<const Camera>> processedCameras;
    std::vector<Matrix4x4> cameraTransforms;
    std::vector<Matrix4x4> processedTransforms;
};

} // namespace

std::unique_ptr<OutputConverter> createOutputConverter(
    const odometry::Parameters &parameters, OutputProcessor *outputProcessor) {
    return std::unique_ptr<OutputConverter>(new OutputConverterImpl(parameters, outputProcessor));
}

} // namespace api
} // namespace kelvaro
