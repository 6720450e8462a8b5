// Linearisation cost per pattern corner for every calibration camera model:
// projection with both Jacobians and the accumulation into the image block.

#include <benchmark/benchmark.h>

#include "calibration/camera_model_table.hpp"
#include "camcalib/optimization/linearize.hpp"

namespace {

using namespace camcalib;

void linearizeCorners(benchmark::State &state) {
    const GenericCamera camera = calib_test_table::allModelCameras()[std::size_t(state.range(0))];
    state.SetLabel(GenericCamera::getName(camera));

    std::vector<Eigen::Vector4d> pattern;
    // 48 homogeneous corners, 0.05 apart and centred on the origin: x runs from -0.175 to 0.175
    // and y from -0.125 to 0.125.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 6; ++j) pattern.emplace_back(0.05 * i - 0.175, 0.05 * j - 0.125, 0, 1);
    LinearizeBase<double> base;
    // Only the address is stored, so `pattern` has to outlive `base`.
    base.common_data.calib_corner_pos_3d = &pattern;
    base.common_data.huber_threshold = 4.0;
    const Eigen::Matrix4d T_c_w =
        SE3d(SO3d::exp(Eigen::Vector3d(0.1, -0.2, 0.05)), Eigen::Vector3d(0.02, 0.01, 0.6)).matrix();
    std::vector<Eigen::Vector2d> detections;
    std::vector<bool> valid;
    GenericCamera::projectPoints(camera, T_c_w, pattern, detections, valid);
    // Every residual gets length 0.5, nonzero but well below the Huber threshold of 4.0.
    for (Eigen::Vector2d &d : detections) d += Eigen::Vector2d(0.4, -0.3);

    // The model is resolved once, outside the timed loop, and its parameter count N fixes the
    // block size at compile time.
    std::visit(
        [&](const auto &model) {
            using Model = std::decay_t<decltype(model)>;
            for (auto _ : state) {
                // A new block per iteration keeps the sums from growing across iterations.
                LinearizeBase<double>::PoseCalibH<Model::N> block;
                double error = 0, distance = 0;
                int count = 0;
                for (int id = 0; id < int(pattern.size()); ++id) {
                    base.linearize_point(detections[std::size_t(id)], id, T_c_w, model, &block,
                                         error, count, distance);
                }
                benchmark::DoNotOptimize(block);
                benchmark::DoNotOptimize(error);
            }
        },
        camera.model);
    state.SetItemsProcessed(state.iterations() * int64_t(pattern.size()));
}

} // namespace

// Both ends are included, so the camera table needs at least seven entries.
BENCHMARK(linearizeCorners)->DenseRange(0, 6);
