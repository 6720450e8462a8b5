#ifndef KELVARO_BENCHMARKS_SAMPLE_REPLAY_HPP
#define KELVARO_BENCHMARKS_SAMPLE_REPLAY_HPP

// What the accuracy benchmarks share: sample recordings made once into a
// cache folder and reused, their ground truth, and medians over seeds.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <Eigen/Geometry>

#include "support/sample_recording.hpp"
#include "util/error.hpp"
#include "util/file_util.hpp"

namespace kelvaro {
namespace bench {

struct TruePose {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity(); // IMU to world
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
};
using TruePoses = std::vector<TruePose, Eigen::aligned_allocator<TruePose>>;

// $KELVARO_ACCURACY_RECORDINGS, default /tmp/kelvaro_accuracy_recordings.
inline std::string recordingsFolder() {
    const char *folder = std::getenv("KELVARO_ACCURACY_RECORDINGS");
    return folder && *folder ? folder : "/tmp/kelvaro_accuracy_recordings";
}

// The recording `name` of the cache folder, made on first use (a marker file
// says that the generation finished). It is made in a folder of this
// process's own and renamed into place, so that two benchmarks started at
// once never write into the same recording; the later one keeps the first.
inline std::string cachedRecording(const std::string &name, const test::SampleRecordingOptions &options) {
    const std::string folder = util::joinPath(recordingsFolder(), name);
    const std::string marker = util::joinPath(folder, "complete");
    if (std::ifstream(marker).good()) return folder;
    // Recordings appear only by a rename, so a folder without its marker is
    // what a killed generation of the past left.
    std::error_code ignored;
    if (util::isDirectory(folder) && !std::ifstream(marker).good()) std::filesystem::remove_all(folder, ignored);
    const std::string staging = folder + ".making." + std::to_string(::getpid());
    std::filesystem::remove_all(staging, ignored);
    test::generateSampleRecording(staging, options);
    std::ofstream(util::joinPath(staging, "complete")) << "done\n";
    std::error_code failed;
    std::filesystem::rename(staging, folder, failed);
    if (failed) {
        // Another process finished the same recording first.
        std::filesystem::remove_all(staging, ignored);
        if (!std::ifstream(marker).good())
            util::throwErrorf("benchmark: cannot move the recording into %s: %s", folder.c_str(), failed.message().c_str());
    }
    return folder;
}

// groundtruth.tum of a recording, with velocities by central differences of
// the per-frame positions.
inline TruePoses readTruth(const std::string &folder) {
    TruePoses truth;
    std::ifstream file(util::joinPath(folder, "groundtruth.tum"));
    TruePose p;
    double qx, qy, qz, qw;
    while (file >> p.time >> p.position.x() >> p.position.y() >> p.position.z() >> qx >> qy >> qz >> qw) {
        p.orientation = Eigen::Quaterniond(qw, qx, qy, qz).normalized();
        truth.push_back(p);
    }
    // Five-point differences where the neighbours allow (the three-point ones
    // are off by several mm/s at a walk's bobbing, more than the filter's own
    // velocity uncertainty), three-point ones at the ends.
    for (std::size_t k = 0; k < truth.size(); ++k) {
        if (k >= 2 && k + 2 < truth.size()) {
            const double h = (truth[k + 2].time - truth[k - 2].time) / 4;
            truth[k].velocity = (8 * (truth[k + 1].position - truth[k - 1].position)
                                    - (truth[k + 2].position - truth[k - 2].position)) / (12 * h);
            continue;
        }
        const std::size_t a = k > 0 ? k - 1 : k;
        const std::size_t b = k + 1 < truth.size() ? k + 1 : k;
        if (b > a) truth[k].velocity = (truth[b].position - truth[a].position) / (truth[b].time - truth[a].time);
    }
    return truth;
}

// The true pose nearest in time (outputs carry the frame times), or null when
// none is within 4 ms.
inline const TruePose *nearestTruth(const TruePoses &truth, double time) {
    const auto it =
        std::lower_bound(truth.begin(), truth.end(), time, [](const TruePose &p, double t) { return p.time < t; });
    const TruePose *best = nullptr;
    for (auto candidate : {it, it == truth.begin() ? it : it - 1}) {
        if (candidate == truth.end()) continue;
        if (!best || std::abs(candidate->time - time) < std::abs(best->time - time)) best = &*candidate;
    }
    return best && std::abs(best->time - time) < 0.004 ? best : nullptr;
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t m = values.size() / 2;
    return values.size() % 2 ? values[m] : 0.5 * (values[m - 1] + values[m]);
}

} // namespace bench
} // namespace kelvaro

#endif
