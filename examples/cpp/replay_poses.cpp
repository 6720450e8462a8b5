// Replays a recording folder (data.jsonl, calibration.json, videos) through
// the odometry as fast as possible and prints one line per output: time,
// tracking status and the IMU position in the world frame.
//
//   replay_poses <recording folder> [--every N]

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <kelvaro/replay.hpp>
#include <kelvaro/vio.hpp>
#include <kelvaro/vio_output.hpp>

namespace {

const char *statusName(kelvaro::TrackingStatus status) {
    switch (status) {
    case kelvaro::TrackingStatus::INIT:
        return "INIT";
    case kelvaro::TrackingStatus::TRACKING:
        return "TRACKING";
    case kelvaro::TrackingStatus::LOST_TRACKING:
        return "LOST_TRACKING";
    }
    return "?";
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <recording folder> [--every N]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    long every = 1;
    if (argc == 4 && std::string(argv[2]) == "--every") every = std::max(1L, std::strtol(argv[3], nullptr, 10));

    try {
        // The folder's calibration.json and vio_config.yaml are read by the
        // replay; the builder adds nothing here.
        std::unique_ptr<kelvaro::Replay> replay = kelvaro::Replay::builder(folder, kelvaro::Vio::builder()).build();
        replay->setPlaybackSpeed(-1);
        long count = 0;
        // Outputs arrive on the replay's delivery thread, one at a time.
        replay->setOutputCallback([&count, every](std::shared_ptr<const kelvaro::VioOutput> output) {
            if (count++ % every != 0) return;
            const kelvaro::Pose &pose = output->pose;
            std::printf("%.3f %s %.4f %.4f %.4f\n", pose.time, statusName(output->status), pose.position.x,
                pose.position.y, pose.position.z);
        });
        replay->runReplay();
        replay->close();
        std::printf("%ld outputs\n", count);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
