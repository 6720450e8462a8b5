/*
 * Builds the inputs for the filter tests and pulls the results back out. A test passes a vector of
 * records to scripted(), wraps the stage it gets in the filter to be checked, and lets drain()
 * call process() until the stage reports its end. The record builders fill just the parts asked
 * for, so a part missing from the output can be told from one that never existed. The video half
 * computes grey images from the frame index, which lets one pixel tell the frame it came from.
 */
#ifndef KELVARO_TESTS_REPLAY_FILTER_FIXTURES_HPP
#define KELVARO_TESTS_REPLAY_FILTER_FIXTURES_HPP

// Hand-made records and stand-ins for the reader and the video sources, so
// each filter can be driven without a recording.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "replay/input_filter.hpp"
#include "replay/input_filters.hpp"
#include "replay/input_sample.hpp"
#include "replay/replay_video_setup.hpp"
#include "replay/video_input.hpp"
#include "tests/util/temp_dir.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace replay_filter_fixtures {

using odometry::InputSample;

// The innermost stage: hands out the scripted records in order, from the
// start again after reset().
class ScriptedInput : public odometry::InputFilter {
public:
    // Inside the initializer, the name in the brackets is the parameter and the one before them
    // the member, so the vector is moved, not copied onto itself.
    explicit ScriptedInput(std::vector<InputSample> records) : records(std::move(records)) {}
    // Hands out a copy, so the script keeps its own record, but bitmap pointers in the two still
    // lead to the same image. At the end the caller's record stays untouched, and further calls
    // return false until reset().
    bool process(InputSample &record) override {
        if (next >= records.size()) return false;
        record = records[next++];
        return true;
    }
    void reset() override {
        next = 0;
        ++resets;
    }
    // Public so that a test can look at the source records after a filter has worked on their
    // copies.
    std::vector<InputSample> records;
    std::size_t next = 0;
    int resets = 0;
};

// Returns the concrete type, not the base class, to keep `records` and `resets` within reach of
// the test.
inline std::shared_ptr<ScriptedInput> scripted(std::vector<InputSample> records) {
    return std::make_shared<ScriptedInput>(std::move(records));
}

// Runs the stage until it ends or `limit` records came out.
inline std::vector<InputSample> drain(odometry::InputFilter &stage, std::size_t limit = 1000) {
    // The limit is what stops a stage that never ends, such as a repeat filter with count 0.
    std::vector<InputSample> out;
    while (out.size() < limit) {
        // A new record for every call, so nothing from the previous one can show up in this one.
        InputSample record;
        if (!stage.process(record)) break;
        out.push_back(std::move(record));
    }
    return out;
}

// With both flags false the result carries a time and no samples, a bare base to which tests add
// one part of their own.
inline InputSample imuRecord(double time, bool accelerometer = true, bool gyroscope = false) {
    InputSample r;
    r.time = time;
    if (accelerometer) r.accelerometer.set({0, 0, 9.81});
    if (gyroscope) r.gyroscope.set({0.1, 0.2, 0.3});
    return r;
}

// Every camera's frame gets the record's time. Bitmaps are not filled in; tests that need images
// add them.
inline InputSample framesRecord(double time, int number, int cameras = 1) {
    InputSample r;
    r.time = time;
    r.frameNumber = number;
    r.frames.present = true;
    r.frames.value.resize(static_cast<std::size_t>(cameras));
    for (odometry::InputFrame &f : r.frames.value) f.time = time;
    return r;
}

// The tests use kind 0 for GNSS, 1 for an external pose and 2 for ground truth. The time is stored
// in the record and again in the pose, and a filter may move one without the other.
inline InputSample globalPoseRecord(double time, int kind, double latitude = 60.0, double longitude = 25.0,
    double altitude = 100.0) {
    InputSample r;
    r.time = time;
    r.globalPoseInput.present = true;
    r.globalPoseInput.value.time = time;
    r.globalPoseInput.value.kind = kind;
    r.globalPoseInput.value.coordinates = {latitude, longitude, altitude};
    return r;
}

// An 8-bit image of one value.
inline std::shared_ptr<util::Bitmap> grayBitmap(int width, int height, int value) {
    std::shared_ptr<util::Bitmap> b = util::Bitmap::createEmpty();
    // OpenCV takes rows before columns, hence height first. The matrix is newly allocated, so the
    // returned bitmap is the sole holder of its pixels.
    b->asMat() = cv::Mat(height, width, CV_8UC1, cv::Scalar(value));
    return b;
}

inline int pixel(const std::shared_ptr<util::Bitmap> &b, int x = 0, int y = 0) {
    // Row comes before column here too. The element type fits CV_8UC1 images such as those from
    // grayBitmap().
    return b->asMat().at<std::uint8_t>(y, x);
}

// A video source whose frame n is an image of value n (mod 256); frames
// beyond `frameCount` come back empty.
class FakeVideoInput : public replay::VideoInput {
public:
    FakeVideoInput(int width, int height, int frameCount, ColorFormat format = ColorFormat::GRAY)
        : width(width), height(height), frameCount(frameCount), format(format) {}
    void getResolution(int &w, int &h) override {
        w = width;
        h = height;
    }
    bool getFps(double &fps) override {
        fps = 30;
        return true;
    }
    // The format is written out even when `formatKnown` is false; the return value alone says
    // whether it counts.
    bool getColorFormat(ColorFormat &f) override {
        f = format;
        return formatKnown;
    }
    // Frame i has the grey level i (modulo 256); `lost` frames have no image.
    std::shared_ptr<util::Bitmap> read(int frameIndex) override {
        // Counted before the early returns, so reads past the end and of lost frames are included.
        ++reads;
        // Tested before `lost`: an index that is both lost and past the end gives an empty bitmap,
        // not null.
        if (frameIndex >= frameCount) return util::Bitmap::createEmpty();
        if (lost.count(frameIndex)) return nullptr;
        const int n = frameIndex;
        // Reached only when an image is returned, so this keeps the last index that produced one.
        lastRequested = frameIndex;
        if (format == ColorFormat::BGR) {
            std::shared_ptr<util::Bitmap> b = util::Bitmap::createEmpty();
            // Equal channels keep the grey level readable from any of them; frame 260 has the
            // value 4 in all three.
            b->asMat() = cv::Mat(height, width, CV_8UC3, cv::Scalar(n % 256, n % 256, n % 256));
            return b;
        }
        return grayBitmap(width, height, n % 256);
    }
    // The requested size is dropped, and read() goes on making images of width x height.
    void setOutputResolution(int, int) override {}
    void preload() override {}
    void reset() override { ++resets; }
    int width, height, frameCount;
    ColorFormat format;
    bool formatKnown = true;
    std::set<int> lost;
    int reads = 0;
    int resets = 0;
    // Stays -1 until a read has produced an image.
    int lastRequested = -1;
};

// A video set-up of fake sources; returns raw pointers to them for checks.
inline std::unique_ptr<replay::ReplayVideoSetup> fakeVideoSetup(
    std::vector<FakeVideoInput *> &sources, int cameras, int width, int height, int frameCount, double scale = 1.0) {
    auto setup = std::make_unique<replay::ReplayVideoSetup>();
    for (int k = 0; k < cameras; ++k) {
        auto input = std::make_unique<FakeVideoInput>(width, height, frameCount);
        // The pointer is taken before the move empties `input`. The set-up owns the source from
        // then on, so the pointer must not be used after the set-up is gone.
        sources.push_back(input.get());
        setup->inputs[k] = std::move(input);
        replay::VideoFrameSize size;
        size.inputWidth = width;
        size.inputHeight = height;
        // The cast cuts off the fraction: a width of 5 at scale 0.5 becomes 2.
        size.outputWidth = scale == 1.0 ? width : static_cast<int>(width * scale);
        size.outputHeight = scale == 1.0 ? height : static_cast<int>(height * scale);
        size.scale = scale;
        setup->frameSizes[k] = size;
    }
    return setup;
}

// A fresh folder removed with the object; writing makes sub-folders.
class TempFolder {
public:
    std::string file(const std::string &name) const { return path + "/" + name; }
    void write(const std::string &name, const std::vector<std::uint8_t> &bytes) const {
        const std::filesystem::path p = std::filesystem::path(path) / name;
        // For a plain name the parent is the temporary folder itself, and creating an existing
        // folder is not an error.
        std::filesystem::create_directories(p.parent_path());
        // Binary mode keeps line ends as given, which writeText() relies on as well.
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    void writeText(const std::string &name, const std::string &text) const {
        write(name, std::vector<std::uint8_t>(text.begin(), text.end()));
    }

private:
    // Must stay declared above `path`: members are initialized in order of declaration, and `path`
    // is read from this object.
    kelvaro_test::TempDir dir;

public:
    const std::string path = dir.path();
};

} // namespace replay_filter_fixtures
} // namespace kelvaro

#endif
