#ifndef KELVARO_SLAM_MAP_FILE_HPP
#define KELVARO_SLAM_MAP_FILE_HPP

// The binary SLAM map file: a whole map (descriptor table, map points with
// their descriptor entries, cameras with their models, keyframes with their
// poses, the link from the previous keyframe, observations, loop closures,
// point clouds and priors) as little-endian fields without padding, behind
// the version string of the software that wrote it. A map saved by one run
// is loaded by the next to relocalise in.
//
// What the file does not keep comes back as defaults: every link as a
// relative-pose link, loop closure weights 1.0, descriptor key-point sizes 0,
// camera ids below 1000000 raised by 1000000; no velocity and biases,
// keyframe motion, features, landmarks, dense prior or aligned flag.
//
// The reader treats the file as hostile: every count and length is checked
// against a limit and against the bytes the stream still holds before
// anything is allocated, and a file that breaks the format's structure
// (truncated, inflated counts, ids out of order, references to records that
// are not there, non-finite poses and points) gives false, never a crash.
//
// Threads: none inside; the caller holds the map exclusively.

#include <exception>
#include <iosfwd>
#include <string>

#include "slam/map/map.hpp"

namespace kelvaro {
namespace slam {

// The version string every map file starts with; only files of this version
// load unless the caller skips the check.
std::string binaryMapVersion();

// Writes the whole map; with withPointClouds false every cloud is written
// as empty. False once the stream has failed. Throws "Kelvaro error: x:…" for
// a camera without a model, an observation of a missing map point, or a
// cloud whose normal or colour count is not its point count.
bool writeBinaryMap(const Map &map, std::ostream &out, bool withPointClouds);

// Empties the map, then rebuilds it from the stream. False when the file is
// truncated or malformed (the map is left partly filled). Throws
// "Kelvaro error: Binary map version (…) must be the same as the SDK version
// (…)" unless skipVersionCheck, internal-check errors for the content errors
// of the format (repeated descriptor or map point id, descriptor id 0,
// camera parameter count above 99, keyframe id 0, an observation without a
// camera entry, a normal or colour count that is not the point count), and
// std::out_of_range ("invalid map<K, T> key") for a descriptor id the table
// lacks.
bool readBinaryMap(Map &map, std::istream &in, bool skipVersionCheck);

// What a content error thrown by readBinaryMap (one of the internal-check,
// out-of-range or camera-model errors above) says is wrong with the file, in
// words for the user ("a map point id is listed twice"); empty for any other
// exception.
std::string describeMapContentError(const std::exception &error);

} // namespace slam
} // namespace kelvaro

#endif
