/*
 * Times the last stage of an estimate's way to the caller: an odometry output is converted, polled
 * back from the processor and, in the second benchmark, turned into JSON text. Both benchmarks
 * feed a hand-made output through the same converter and processor pair, so no odometry runs here.
 * The parameters must be filled in before the pair is built, because the converter receives them
 * at construction.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "api/output_conversion.hpp"
#include "api/output_processor.hpp"
#include "kelvaro/camera.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"

namespace {

using namespace kelvaro;

odometry::Output benchmarkOutput(int trailLength, int featureCount) {
    odometry::Output o;
    o.time = 10.0;
    o.status = 2;
    o.setPosition(Eigen::Vector3d(1, 2, 3));
    // The squares of these four numbers sum to 0.95, so normalized() is what makes this a unit
    // quaternion.
    o.setOrientation(Eigen::Vector4d(0.9, 0.1, -0.3, 0.2).normalized());
    o.setVelocity(Eigen::Vector3d(0.5, 0.1, 0));
    o.angularVelocity = Eigen::Vector3f(0.1f, 0.2f, 0.3f);
    o.trackingQuality = 0.9f;
    o.poseTrail = std::make_shared<std::vector<odometry::Output::PoseTrailPose>>();
    for (int i = 0; i < trailLength; ++i) {
        // Trail poses run backwards from the output's own time of 10.0: index 0 is at 9.9 and
        // index 19 at 8.0.
        o.setPoseTrailPose(static_cast<std::size_t>(i), o.time - 0.1 * (i + 1), i, Eigen::Vector3d(i, 0, 0),
            Eigen::Vector4d(1, 0, 0, 0));
    }
    o.pointFeatures = std::make_shared<std::vector<odometry::PointFeature>>(static_cast<std::size_t>(featureCount));
    return o;
}

struct Pipeline {
    explicit Pipeline(const odometry::Parameters &parameters) {
        api::OutputProcessorSettings settings;
        settings.pollVioOutputs = true;
        processor = api::createOutputProcessor(settings);
        converter = api::createOutputConverter(parameters, processor.get());
        const Matrix3x3 k{{{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}};
        const Matrix4x4 identity{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
        converter->setCalibrationCameras(
            {Camera::buildPinhole(k, 640, 480), Camera::buildPinhole(k, 640, 480)}, {identity, identity});
    }
    // Declared before the converter, which is built on a raw pointer to it; members are destroyed
    // in reverse order, so the processor outlives the converter.
    std::unique_ptr<api::OutputProcessor> processor;
    std::unique_ptr<api::OutputConverter> converter;
};

// One odometry output converted and read back by polling. Arguments: pose
// trail length, JSON extras on (1) or off (0), output frame moved (1) or not.
void BM_OutputConversion(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.odometry.outputJsonExtras = state.range(1) != 0;
    if (state.range(2) != 0) parameters.imuToOutput.block<3, 1>(0, 3) = Eigen::Vector3d(0.05, 0, 0.02);
    Pipeline pipeline(parameters);
    const odometry::Output o = benchmarkOutput(static_cast<int>(state.range(0)), 50);
    for (auto _ : state) {
        pipeline.converter->processOutput(o);
        auto output = pipeline.processor->getOutput();
        benchmark::DoNotOptimize(output.get());
    }
}
// Each of the other cases differs from {20, 0, 0} in one argument, which isolates the cost of the
// trail, the moved frame or the extras.
BENCHMARK(BM_OutputConversion)
    ->Args({0, 0, 0})
    ->Args({20, 0, 0})
    ->Args({20, 0, 1})
    ->Args({20, 1, 0});

// The JSON text of one converted output, with and without extras.
void BM_AsJson(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.odometry.outputJsonExtras = state.range(0) != 0;
    Pipeline pipeline(parameters);
    // Converted once outside the loop, so only asJson() is timed.
    pipeline.converter->processOutput(benchmarkOutput(20, 50));
    const auto output = pipeline.processor->getOutput();
    for (auto _ : state) {
        std::string text = output->asJson();
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_AsJson)->Arg(0)->Arg(1);

} // namespace
