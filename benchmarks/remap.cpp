/*
 * Times image remapping at 640x400 in two parts: applying a prepared remap to noise pixels, and
 * building the remap from the distortion function. The first creates its remap once, before the
 * timed loop; the second creates and drops one per iteration. Both count pixels as items, so their
 * rates compare directly.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "util/image_remap.hpp"

namespace {

using kelvaro::util::ImageRemap;

constexpr int WIDTH = 640;
constexpr int HEIGHT = 400;

// Radial-distortion lookup of a typical undistortion: source and target of
// the same size, corners pulled outside the source.
ImageRemap::Point distort(int x, int y) {
    const float cx = WIDTH * 0.5f, cy = HEIGHT * 0.5f, f = 420.0f;
    const float nx = (x - cx) / f, ny = (y - cy) / f;
    const float r2 = nx * nx + ny * ny;
    // Scales the offset from the centre: pixel (530, 200) has nx = 0.5 and r2 = 0.25, so k is
    // about 0.934 and the lookup lands near (516.2, 200).
    const float k = 1.0f - 0.28f * r2 + 0.07f * r2 * r2;
    return {cx + f * nx * k, cy + f * ny * k};
}

std::vector<std::uint8_t> randomImage(int channels) {
    // The fixed seed gives every run the same pixels.
    std::mt19937 rng(1);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(WIDTH) * HEIGHT * channels);
    for (auto &b : image) b = static_cast<std::uint8_t>(rng());
    return image;
}

void BM_RemapApply(benchmark::State &state) {
    const bool bilinear = state.range(0) != 0;
    const int channels = static_cast<int>(state.range(1));
    auto remap = ImageRemap::create(WIDTH, HEIGHT, WIDTH, HEIGHT, distort, bilinear, false);
    const auto source = randomImage(channels);
    std::vector<std::uint8_t> target(source.size());
    for (auto _ : state) {
        remap->remap(source.data(), channels, 1, target.data());
        benchmark::DoNotOptimize(target.data());
        // Makes the compiler treat the written target pixels as observed, so the stores stay in
        // the loop.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * WIDTH * HEIGHT);
    state.SetLabel(std::string(bilinear ? "bilinear" : "nearest") + (channels == 1 ? " grey" : " rgb"));
}
BENCHMARK(BM_RemapApply)->Args({1, 1})->Args({0, 1})->Args({1, 3})->Args({0, 3});

void BM_RemapBuildTable(benchmark::State &state) {
    for (auto _ : state) {
        auto remap = ImageRemap::create(WIDTH, HEIGHT, WIDTH, HEIGHT, distort, true, false);
        benchmark::DoNotOptimize(remap.get());
    }
    state.SetItemsProcessed(state.iterations() * WIDTH * HEIGHT);
}
BENCHMARK(BM_RemapBuildTable);

} // namespace
