// Mutated map files (truncations, byte flips, inflated counts, cut and
// repeated stretches of real saved maps) only ever load or fail with an
// error, and none makes the loader hold much more memory than the intact
// file does.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "kelvaro/vio.hpp"
#include "map_files_fixtures.hpp"
#include "slam/map_files/map_saving.hpp"
#include "support/allocation_counter.hpp"
#include "support/synthetic_sequence.hpp"
#include "tests/util/temp_dir.hpp"

namespace kelvaro {
namespace {

constexpr int kMutatedFiles = 21000;
constexpr int kMutatedSessionFiles = 1500;

struct Seed {
    std::string name;
    std::string bytes;
    long long filePeakBytes = 0;   // loading through loadMap
    long long streamPeakBytes = 0; // loading from memory
};

// Values a damaged or hostile count field may hold.
constexpr std::uint32_t kInflated[] = {0x7fffffffu, 0x80000000u, 0xffffffffu, 0x10000000u, 1000000u, 65536u, 100u,
    99u, 2u, 1u, 0u};

std::string mutate(const std::string &seed, std::mt19937 &random) {
    std::string bytes = seed;
    const auto position = [&](std::size_t size) {
        return std::uniform_int_distribution<std::size_t>(0, size == 0 ? 0 : size - 1)(random);
    };
    const int mutations = std::uniform_int_distribution<int>(1, 3)(random);
    for (int i = 0; i < mutations && !bytes.empty(); ++i) {
        switch (std::uniform_int_distribution<int>(0, 4)(random)) {
        case 0: // truncation
            bytes.resize(position(bytes.size()));
            break;
        case 1: { // flips of a few bits
            const int flips = std::uniform_int_distribution<int>(1, 4)(random);
            for (int f = 0; f < flips; ++f) {
                bytes[position(bytes.size())] ^= static_cast<char>(1 << std::uniform_int_distribution<int>(0, 7)(random));
            }
            break;
        }
        case 2: { // an inflated count: fields are 4-byte aligned up to the first byte-sized one
            if (bytes.size() < 4) break;
            std::size_t at = position(bytes.size() - 3);
            if (random() % 2 == 0) at -= at % 4;
            std::uint32_t value = kInflated[random() % (sizeof(kInflated) / sizeof(kInflated[0]))];
            if (random() % 4 == 0) value = static_cast<std::uint32_t>(random());
            for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<char>(value >> (8 * b));
            break;
        }
        case 3: { // a stretch cut out
            const std::size_t at = position(bytes.size());
            const std::size_t length = std::min<std::size_t>(bytes.size() - at, 1 + random() % 256);
            bytes.erase(at, length);
            break;
        }
        default: { // a stretch repeated
            const std::size_t at = position(bytes.size());
            const std::size_t length = std::min<std::size_t>(bytes.size() - at, 1 + random() % 256);
            bytes.insert(at, bytes.substr(at, length));
            break;
        }
        }
    }
    return bytes;
}

// Loads the bytes and returns the peak of the heap the load held (0 when
// counting is off). Through a file and loadMap, or, to keep the test quick
// on slow disks, through the reader loadMap calls on an in-memory stream.
long long loadOnce(const std::string &bytes, const std::string &path, bool throughFile, bool &loaded,
    std::string &error) {
    if (throughFile) map_files_test::writeFileBytes(path, bytes);
    auto map = slam::Map::create();
    loaded = false;
    error.clear();
    std::istringstream in(throughFile ? std::string() : bytes, std::ios::binary);
    const test::AllocationFigures figures = test::allocationFiguresOnThisThread([&] {
        try {
            if (throughFile) {
                slam::loadMap(*map, path, false);
                loaded = true;
            } else {
                loaded = slam::readBinaryMap(*map, in, false);
                if (!loaded) error = "Kelvaro error: failed to read map";
            }
        } catch (const std::exception &e) {
            error = e.what();
        }
    });
    return figures.peakBytes;
}

TEST(MapFileFuzz, MutatedFilesLoadOrFailWithAnErrorWithinBoundedMemory) {
    kelvaro_test::TempDir dir;
    const std::string path = dir / "fuzz.bin";

    map_files_test::RichMapSettings small;
    small.keyFrames = 6;
    small.cloudPoints = 8;
    std::vector<Seed> seeds = {
        {"full", map_files_test::binaryOf(*map_files_test::richMap())},
        {"without clouds", map_files_test::binaryOf(*map_files_test::richMap(), false)},
        {"small", map_files_test::binaryOf(*map_files_test::richMap(small))},
    };
    for (Seed &seed : seeds) {
        ASSERT_LT(seed.bytes.size(), 64u * 1024u) << seed.name;
        bool loaded = false;
        std::string error;
        seed.filePeakBytes = loadOnce(seed.bytes, path, true, loaded, error);
        ASSERT_TRUE(loaded) << seed.name << ": " << error;
        seed.streamPeakBytes = loadOnce(seed.bytes, path, false, loaded, error);
        ASSERT_TRUE(loaded) << seed.name << ": " << error;
    }

    std::mt19937 random(20261214);
    int loadedCount = 0;
    int failedCount = 0;
    for (int i = 0; i < kMutatedFiles; ++i) {
        const Seed &seed = seeds[static_cast<std::size_t>(i) % seeds.size()];
        const std::string bytes = mutate(seed.bytes, random);
        bool loaded = false;
        std::string error;
        const bool throughFile = i % 10 == 0;
        const long long peak = loadOnce(bytes, path, throughFile, loaded, error);
        (loaded ? loadedCount : failedCount) += 1;
        if (!loaded) {
            ASSERT_EQ(0u, error.find("Kelvaro error: ") == 0 || error.find("invalid map<K, T> key") == 0 ? 0u : 1u)
                << "mutation " << i << ": " << error;
        }
        if (test::kAllocationCountingAvailable) {
            ASSERT_LE(peak, 2 * (throughFile ? seed.filePeakBytes : seed.streamPeakBytes)) << "mutation " << i << " of " << seed.name << " (" << bytes.size()
                                                << " bytes; seed " << seed.bytes.size() << ")";
        }
    }
    // Both outcomes occur, so the mutations reach past the header.
    EXPECT_GT(loadedCount, 0);
    EXPECT_GT(failedCount, kMutatedFiles / 2);
}

// A map as a real session writes it: a stereo Vio with SLAM over a few
// seconds of the rendered room, saved when the Vio goes away.
std::string sessionMapBytes(const std::string &path) {
    test::SequenceSettings settings;
    settings.duration = 8.0;
    settings.room.supersampling = 1;
    const test::SyntheticSequence sequence(settings, odometry::Parameters());
    {
        std::unique_ptr<Vio> vio =
            Vio::builder()
                .setConfigurationYAML("vioThread: false\nuseStereo: true\nuseSlam: true\n"
                                      "loopClosureDetection: false\nslamLimitQueuedInputs: false\n"
                                      "openCvThreadCount: 1\nmapSavePath: " + path + "\n")
                .setCalibrationJSON(sequence.calibrationJson())
                .build();
        const auto toApi = [](const Eigen::Vector3d &v) { return Vector3d{v.x(), v.y(), v.z()}; };
        sequence.play(
            -1,
            [&](const test::ImuSample &s) {
                vio->addGyro(s.time, toApi(s.gyroscope));
                vio->addAcc(s.time, toApi(s.accelerometer));
            },
            [&](int k) {
                const std::vector<cv::Mat> images = sequence.render(k);
                vio->addFrameStereo(sequence.frameTime(k), images[0].cols, images[0].rows, images[0].data,
                    images[1].data, ColorFormat::GRAY, k);
            });
    }
    return map_files_test::readFileBytes(path);
}

// Maps real sessions saved, damaged the ways of the test above, loaded the
// way the SLAM loads them (checked against an ORB session): each loads or
// fails with an error that names the file and says why. Before, such errors
// reached the user as "invalid map<K, T> key", "x:1711nn" or "not
// implemented", and some maps that loaded crashed a later step.
TEST(MapFileFuzz, EveryErrorOfADamagedSessionMapNamesTheFile) {
    kelvaro_test::TempDir dir;
    const std::string seed = sessionMapBytes(dir / "session.bin");
    const std::string path = dir / "damaged.bin";
    slam::MapLoadRequirements orbSession;
    orbSession.descriptorLength = 32;
    auto map = slam::Map::create();
    slam::loadMap(*map, dir / "session.bin", false, orbSession);
    ASSERT_GT(map->keyFrameCount(), 3u);
    ASSERT_GT(map->mapPointCount(), 100u);

    const std::string prefix = "Kelvaro error: failed to read map from " + path + ": ";
    std::mt19937 random(20261215);
    int loadedCount = 0;
    for (int i = 0; i < kMutatedSessionFiles; ++i) {
        map_files_test::writeFileBytes(path, mutate(seed, random));
        std::string error;
        try {
            slam::loadMap(*map, path, false, orbSession);
            ++loadedCount;
        } catch (const std::exception &e) {
            error = e.what();
        }
        if (error.empty()) continue;
        ASSERT_EQ(error.compare(0, prefix.size(), prefix), 0) << "mutation " << i << ": " << error;
        ASSERT_GT(error.size(), prefix.size()) << "mutation " << i;
        // A refused map is not left half-filled for anyone to use.
        ASSERT_EQ(map->keyFrameCount(), 0u) << "mutation " << i;
    }
    EXPECT_GT(loadedCount, 0);
    EXPECT_LT(loadedCount, kMutatedSessionFiles / 2);
}

} // namespace
} // namespace kelvaro
