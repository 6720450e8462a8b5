// Saving and loading the binary map file: a rendered 200-keyframe map with a
// coloured, normal-carrying point cloud of 2,000 points per keyframe and a
// 32-byte descriptor per map point. Bytes processed count the file once for
// the save and once for the load.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "slam/map/map.hpp"
#include "slam/map_files/map_saving.hpp"
#include "support/synthetic_map.hpp"
#include "util/point_cloud.hpp"

namespace {

using kelvaro::slam::Map;

constexpr int kKeyFrames = 200;
constexpr int kCloudPoints = 2000;

// Adds to the rendered map what the file should also carry: one descriptor per map point and a
// separate cloud for each keyframe, 400,000 cloud points in all.
std::unique_ptr<Map> mapWithClouds() {
    kelvaro::test::SyntheticMapSettings settings;
    settings.keyFrames = kKeyFrames;
    settings.interval = 0.1;
    settings.stereoBaseline = 0.1;
    std::unique_ptr<Map> map = kelvaro::test::renderedMap(settings);
    std::vector<std::uint8_t> descriptor(32);
    for (const auto &point : map->mapPoints()) {
        kelvaro::slam::KeyPointRecord keyPoint;
        // The cast keeps the low eight bits, so the bytes count up from the point's id and wrap:
        // id 250 has 250 at i = 0 and 4 at i = 10. Points with different ids modulo 256 get
        // different descriptors.
        for (std::size_t i = 0; i < descriptor.size(); ++i) descriptor[i] = static_cast<std::uint8_t>(point.first + i);
        map->addDescriptor(point.first, keyPoint, descriptor.data(), descriptor.size());
    }
    for (auto &entry : map->keyFrames()) {
        auto cloud = std::make_shared<kelvaro::util::PointCloud>();
        for (int i = 0; i < kCloudPoints; ++i) {
            cloud->points.emplace_back(0.001f * i, 0.5f, 1.0f + 0.0001f * i);
            cloud->normals.emplace_back(0.0f, 0.0f, -1.0f);
            // Red holds the low byte of i and green the next one, so the colours differ from point
            // to point; i = 1999 gives (207, 7, 128).
            const std::uint8_t rgb[3] = {std::uint8_t(i), std::uint8_t(i >> 8), 128};
            cloud->colors.addRgb(rgb);
        }
        entry.second.pointCloud = cloud;
    }
    return map;
}

// An unset or empty TMPDIR falls back to /tmp. The process id keeps benchmark processes running at
// the same time from writing to each other's file.
std::string scratchPath() {
    const char *base = std::getenv("TMPDIR");
    return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelvaro-bench-map-" +
           std::to_string(::getpid()) + ".bin";
}

void BM_MapSaveThenLoad(benchmark::State &state) {
    const std::unique_ptr<Map> map = mapWithClouds();
    const std::string path = scratchPath();
    // Created once, so from the second pass on each load goes into a map that already holds the
    // previous one.
    std::unique_ptr<Map> loaded = Map::create();
    std::int64_t fileBytes = 0;
    for (auto _ : state) {
        kelvaro::slam::saveMap(*map, path);
        kelvaro::slam::loadMap(*loaded, path, false);
        benchmark::DoNotOptimize(loaded->keyFrameCount());
        // The size is read after the first save only, as the same map is written on each pass. If
        // the file can't be opened it stays 0, and so do the reported bytes and fileMB.
        if (fileBytes == 0) {
            std::FILE *file = std::fopen(path.c_str(), "rb");
            if (file != nullptr) {
                std::fseek(file, 0, SEEK_END);
                fileBytes = std::ftell(file);
                std::fclose(file);
            }
        }
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(state.iterations() * 2 * fileBytes);
    state.counters["fileMB"] = static_cast<double>(fileBytes) / 1e6;
    state.counters["mapPoints"] = static_cast<double>(map->mapPointCount());
}
BENCHMARK(BM_MapSaveThenLoad)->Unit(benchmark::kMillisecond);

// The two halves apart, to see which one to work on.
void BM_MapSave(benchmark::State &state) {
    const std::unique_ptr<Map> map = mapWithClouds();
    const std::string path = scratchPath();
    // Each pass writes to the same path, so one removal after the loop is enough to clear up.
    for (auto _ : state) kelvaro::slam::saveMap(*map, path);
    std::remove(path.c_str());
}
BENCHMARK(BM_MapSave)->Unit(benchmark::kMillisecond);

} // namespace
