#ifndef KELVARO_TESTS_SUPPORT_SYNTHETIC_MAP_HPP
#define KELVARO_TESTS_SUPPORT_SYNTHETIC_MAP_HPP

// A SLAM map of the textured room as a camera sees it along the hand-held
// trajectory: one keyframe per interval (the camera as reference frame, its
// pose camera to world), map points where a grid of pixel rays of each
// keyframe meets the walls, and every keyframe observing every point made so
// far that falls inside its image (the room is convex, so nothing is hidden), in
// normalised image coordinates with the distance as depth. Consecutive
// keyframes are chained and joined by exact relative-pose links; each
// keyframe has its velocity. Camera 0 has the normalised model.
//
// With imuLinks the map is as the factor-graph back end holds it: IMU-frame
// keyframes joined by pre-integrated IMU factors.
//
// The keyframes may instead walk a loop (SmoothTrajectory::loop), observe
// only the points of their newest few keyframes, carry descriptors, and
// drift as odometry does.
//
// Optionally a second camera (camera 1, same model) to the right of camera 0
// adds its sighting of each observed point that falls inside its image, and
// every observed position gets Gaussian pixel noise (the stored depth stays
// the true distance from camera 0).

#include <array>
#include <cstdint>
#include <memory>

#include "slam/map/map.hpp"
#include "support/camera_rig.hpp"
#include "support/imu_generator.hpp"

namespace kelvaro {
namespace test {

struct SyntheticMapSettings {
    int keyFrames = 10;
    double interval = 0.25; // seconds between keyframes along the trajectory
    int gridColumns = 8;    // new points per keyframe: columns x rows
    int gridRows = 6;
    PinholeIntrinsics intrinsics;
    double stereoBaseline = 0; // metres; 0: camera 0 alone
    bool velocities = true;    // each keyframe gets its velocity and zero biases
    double pixelNoise = 0;     // standard deviation of each observed coordinate, pixels
    unsigned seed = 1;         // of the pixel noise
    // Keyframes also observe the points made after them, as a map whose
    // older keyframes were matched again later would.
    bool observeLaterPoints = false;
    // Walk SmoothTrajectory::loop (radius loopRadius metres, one turn per
    // loopPeriod seconds) instead of the hand-held walk.
    bool loop = false;
    double loopRadius = 1.2;
    double loopPeriod = 12.0;
    // Keyframes observe only the points made by the newest this many
    // keyframes up to themselves (0: all): odometry that forgets what it
    // left behind, so that a place seen again gets new points.
    int observationWindow = 0;
    // With 0 or more, each point gets one 32-byte descriptor of the texture
    // at its place, with this many bits flipped, and its viewing direction.
    // On a loop whose period is a whole number of intervals, the points made
    // by the same pixel of keyframes a turn apart share a texture (they lie
    // at one place). Camera 0 then has the pinhole model at unit focal
    // length, whose image pixels are its model coordinates.
    int descriptorNoiseBits = -1;
    // On a loop, with descriptors: the textures repeat every this many
    // keyframes instead of once a turn (0), so that places this many
    // keyframes apart look alike and lie turned about the vertical through
    // the room's middle: identical posters along the walls (1 on the default
    // loop: 7.5 degrees, 0.4 m along a wall), or a square room's four alike
    // walls (a quarter turn).
    int textureRepeatKeyFrames = 0;
    // As drifting odometry builds the map: after s metres of path a keyframe
    // and the points it made are moved by driftPerMetre * s metres along
    // world x and turned by headingDriftPerMetre * s degrees about the
    // vertical through the first keyframe; links follow the drifted poses,
    // sightings stay exact.
    double driftPerMetre = 0;
    double headingDriftPerMetre = 0;
    // When positive, the links' statistics are this value on the diagonals
    // of both blocks (a well-posed pose graph); else 1e-4 in every entry.
    float linkInformation = 0;
    // As the factor-graph back end builds its maps: keyframes in the IMU
    // frame (camera 0 carries it into the camera frame, camera 1 follows),
    // each with its true velocity and biases, consecutive keyframes joined
    // by IMU factors pre-integrated from generated samples (imuNoise, imuRate
    // Hz, imuSeed) under the noise settings of imuParameters (required).
    bool imuLinks = false;
    ImuNoise imuNoise;
    double imuRate = 200;
    unsigned imuSeed = 11;
    const odometry::Parameters *imuParameters = nullptr;
};

std::unique_ptr<slam::Map> renderedMap(const SyntheticMapSettings &settings = SyntheticMapSettings());

// A walk around the loop for place recognition: 48 keyframes a turn (so
// keyframe k + 48 stands where k stood), each observing only the points of
// its newest four keyframes, every point with a descriptor (10 bits
// flipped), no velocities, links with information 1000 on their diagonals.
SyntheticMapSettings loopMapSettings(int keyFrames, int gridColumns = 12, int gridRows = 9);

// The descriptor of a texture with `noiseBits` bits flipped (chosen by
// noiseSeed), as the rendered map gives its points.
std::array<std::uint8_t, 32> textureDescriptor(int texture, int noiseBits, unsigned noiseSeed);

// Moves every keyframe but `keep` by exactly `metres` in a random direction
// and `degrees` about a random axis through its centre, and every map point
// by `pointMetres`: a map for an optimiser to bring back to the truth.
void perturbMap(slam::Map &map, std::int32_t keep, double metres, double degrees, double pointMetres,
    unsigned seed = 7);

} // namespace test
} // namespace kelvaro

#endif
