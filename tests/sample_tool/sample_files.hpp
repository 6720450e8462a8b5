/*
 * Loads a generated recording folder back into memory so that tests can compare it with what they
 * asked for. The text readers turn the data lines, the ground truth and the calibration into JSON
 * records, poses and tracker parameters, while the video helpers run ffmpeg and ffprobe and return
 * what those print. No state is kept between calls, so the functions can be used in any order once
 * the recording has been written.
 */
#ifndef KELVARO_TESTS_SAMPLE_TOOL_SAMPLE_FILES_HPP
#define KELVARO_TESTS_SAMPLE_TOOL_SAMPLE_FILES_HPP

// Reading back what the sample-recording generator wrote.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <lodepng.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "parameters/calibration_reader.hpp"
#include "parameters/command_line_parameters.hpp"
#include "util/command.hpp"
#include "util/file_util.hpp"

namespace kelvaro_sample_files {

// data.jsonl after its header line.
inline std::vector<nlohmann::json> readRecords(const std::string &folder) {
    // A file that cannot be opened gives an empty vector, not an error, so callers need to check
    // the count.
    std::ifstream in(folder + "/data.jsonl");
    std::vector<nlohmann::json> records;
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        // The first line is dropped unparsed. A later line that is blank or malformed makes parse
        // throw.
        if (!header) records.push_back(nlohmann::json::parse(line));
        header = false;
    }
    return records;
}

struct TruthPose {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Matrix3d imuToWorld = Eigen::Matrix3d::Identity();
};

// groundtruth.tum: "time tx ty tz qx qy qz qw" per line.
inline std::vector<TruthPose, Eigen::aligned_allocator<TruthPose>> readTruth(const std::string &folder) {
    std::ifstream in(folder + "/groundtruth.tum");
    std::vector<TruthPose, Eigen::aligned_allocator<TruthPose>> poses;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        TruthPose pose;
        double qx, qy, qz, qw;
        // A failed extraction leaves the stream failed, so the single check below catches a
        // missing or non-numeric field anywhere in the eight.
        fields >> pose.time >> pose.position.x() >> pose.position.y() >> pose.position.z() >> qx >> qy >> qz >> qw;
        if (!fields) throw std::runtime_error("bad ground-truth line: " + line);
        // Eigen's constructor takes w first, while the file stores it last. The quaternion must
        // have unit length, as toRotationMatrix does not normalise it.
        pose.imuToWorld = Eigen::Quaterniond(qw, qx, qy, qz).toRotationMatrix();
        poses.push_back(pose);
    }
    return poses;
}

inline kelvaro::CommandLineParameters readCalibration(const std::string &folder) {
    kelvaro::CommandLineParameters target;
    std::ifstream in(folder + "/calibration.json");
    kelvaro::readCalibrationJson(target, in);
    return target;
}

// Every frame of a video as packed 8-bit grey (or 16-bit for depth), decoded
// bit-exactly.
inline std::string decodeVideo(const std::string &path, const char *pixelFormat = "gray") {
    // Frames follow one another without headers, so nine 160x100 grey frames come to 144000 bytes.
    return kelvaro::util::runCommand({"ffmpeg", "-v", "error", "-flags", "bitexact", "-fflags", "+bitexact", "-i", path,
        "-f", "rawvideo", "-pix_fmt", pixelFormat, "-"});
}

// "width,height,frames" of a video's first stream, frames counted by decoding.
inline std::string probeVideo(const std::string &path) {
    std::string out = kelvaro::util::runCommand({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
        "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0", path});
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// An 8-bit grey PNG; empty when it cannot be read.
inline cv::Mat readGreyPng(const std::string &path) {
    std::vector<unsigned char> pixels;
    unsigned width = 0, height = 0;
    if (lodepng::decode(pixels, width, height, path, LCT_GREY, 8) != 0) return cv::Mat();
    // The inner Mat merely points at the pixel vector; clone gives the result its own memory
    // before the vector is destroyed.
    return cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_8UC1, pixels.data()).clone();
}

// The leading slash lets the name be appended straight to a folder: 7 gives "/00000007.png".
inline std::string pngName(int k) {
    char name[32];
    std::snprintf(name, sizeof(name), "/%08d.png", k);
    return name;
}

} // namespace kelvaro_sample_files

#endif
