#ifndef KELVARO_TESTS_API_OUTPUT_OUTPUT_FIXTURE_HPP
#define KELVARO_TESTS_API_OUTPUT_OUTPUT_FIXTURE_HPP

// Odometry outputs and a converter delivering into a polling queue, shared by
// the output conversion, JSON and allocation tests.

#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "api/output_conversion.hpp"
#include "api/output_processor.hpp"
#include "kelvaro/camera.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"

namespace kelvaro {
namespace output_fixture {

// An odometry output at `time` with an identity (w = 1) orientation.
inline odometry::Output odometryOutput(double time, const Eigen::Vector3d &position = Eigen::Vector3d::Zero()) {
    odometry::Output o;
    o.time = time;
    o.status = 2;
    o.setPosition(position);
    o.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
    return o;
}

inline void addTrail(odometry::Output &o, int entries) {
    o.poseTrail = std::make_shared<std::vector<odometry::Output::PoseTrailPose>>();
    for (int i = 0; i < entries; ++i) {
        o.setPoseTrailPose(static_cast<std::size_t>(i), o.time - 0.1 * (i + 1), i,
            Eigen::Vector3d(i, 2 * i, 3 * i), Eigen::Vector4d(1, 0, 0, 0));
    }
}

inline void addFeatures(odometry::Output &o, int count) {
    o.pointFeatures = std::make_shared<std::vector<odometry::PointFeature>>();
    for (int i = 0; i < count; ++i) {
        odometry::PointFeature f;
        f.id = 1000 + i;
        f.status = i % 3;
        f.pixelCoordinates = Eigen::Vector2f(10.5f + i, 20.25f);
        f.position = Eigen::Vector3d(1, i, -2);
        o.pointFeatures->push_back(f);
    }
}

inline std::shared_ptr<const Camera> pinholeCamera() {
    const Matrix3x3 k{{{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}};
    return Camera::buildPinhole(k, 640, 480);
}

// Camera 0 at the output origin, camera 1 shifted 0.1 m along x.
inline std::vector<Matrix4x4> stereoTransforms() {
    Matrix4x4 first{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    Matrix4x4 second = first;
    second[0][3] = 0.1;
    return {first, second};
}

// A converter that delivers into a polling queue the test reads.
struct ConverterRig {
    explicit ConverterRig(const odometry::Parameters &p = odometry::Parameters(), int queueSize = 1000)
        : parameters(p) {
        api::OutputProcessorSettings settings;
        settings.pollVioOutputs = true;
        settings.vioQueueSize = queueSize;
        processor = api::createOutputProcessor(settings);
        converter = api::createOutputConverter(parameters, processor.get());
    }

    // Converts and returns the delivered output (null when none came).
    std::shared_ptr<const api::InternalOutput> convert(const odometry::Output &o) {
        converter->processOutput(o);
        return std::dynamic_pointer_cast<const api::InternalOutput>(processor->getOutput());
    }

    odometry::Parameters parameters;
    std::unique_ptr<api::OutputProcessor> processor;
    std::unique_ptr<api::OutputConverter> converter;
};

} // namespace output_fixture
} // namespace kelvaro

#endif
