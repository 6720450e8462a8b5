#ifndef KELVARO_ODOMETRY_VISUAL_TRACK_STORE_HPP
#define KELVARO_ODOMETRY_VISUAL_TRACK_STORE_HPP

// Bookkeeping of the filter's camera pose trail: per trail frame, what the
// tracker observed of every feature track. Index 0 is the newest frame (the
// filter's current pose), index k the filter's trail pose k - 1. Used only on
// the odometry processing thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "tracker/visual_update_debug.hpp"

namespace kelvaro {
namespace odometry {

struct Parameters;
struct TrailCameraPose;

// One camera's view of a track in one trail frame.
struct CameraObservation {
    Eigen::Vector2d pixel = Eigen::Vector2d::Constant(-1.0);
    // (x/z, y/z) of the pixel's ray, rolling-shutter compensated once the
    // compensation ran.
    Eigen::Vector2d normalized = Eigen::Vector2d::Constant(-1.0);
    Eigen::Vector2d velocity = Eigen::Vector2d::Zero(); // of the normalised point, per second
    Eigen::Vector2d measuredNormalized = Eigen::Vector2d::Constant(-1.0); // never compensated
    // Position along the readout direction as a fraction of the image extent.
    double shutterFraction = 0.0;
};

struct TrackObservation {
    std::array<CameraObservation, 2> cameras;
    int firstCamera = -1;
    int secondCamera = -1; // -1: seen by one camera only
    // Stereo point in the first camera, (X/Z, Y/Z, 1/Z); a third component
    // <= 0 means no point.
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    // d point / d(x0, y0, x1, y1) of the two normalised image points.
    Eigen::Matrix<double, 3, 4> pointJacobian = Eigen::Matrix<double, 3, 4>::Zero();
    Eigen::Matrix3d pointCovariance = Eigen::Matrix3d::Zero(); // J Jᵀ
    bool used = false;
    bool valid = false; // the point may be used
};

struct TrailFrame {
    int frameNumber = 0;
    double time = 0.0;       // sample time at which the filter holds this pose
    double secondTime = 0.0; // the frame set's input time
    std::unordered_map<int, TrackObservation> tracks;
};

// One view chosen for a track: a trail index and a camera value (a camera
// index, or the camera record 0/1 in the per-camera listing).
struct SelectedFrame {
    std::int32_t trailIndex = 0;
    std::uint64_t camera = 0;
};

class TrackStore {
public:
    // Starts with one frame (number 0, times 0).
    explicit TrackStore(const Parameters &parameters);
    const Parameters &parameters() const { return params; }

    // Drops one frame when the trail is longer than the trail length, then
    // inserts an empty frame at index 0. Returns the dropped index (counted
    // before the insertion), or the trail length when none was dropped.
    int insertFrame(int frameNumber, double time, double secondTime);
    void removeFrame(int index);
    void removeSecondFrame();
    // Forgets tracks no longer seen in the newest frame (all of them in older
    // frames when keepTracked is false) and frees their feature slots.
    void pruneTracks(bool keepTracked);
    void addKeptFrame(int frameNumber);
    // Removes leading kept frames below frameNumber; returns the first
    // remaining one, -1 when none remains.
    int dropKeptFramesBefore(int frameNumber);
    const std::vector<int> &keptFrameNumbers() const { return keptFrames; }
    void setSlamFrames(const std::vector<int> &frameNumbers);
    // Removes one camera's observations (its frame was a duplicate).
    void removeCameraObservations(int camera);

    void clearFeatureSlots();
    // The first free slot now holds trackId; -1 when none is free.
    int assignFeatureSlot(int trackId);
    const std::vector<int> &featureSlots() const { return featureSlotList; }

    std::size_t trailSize() const { return trail.size(); }
    // Throw std::out_of_range beyond the trail.
    TrailFrame &frame(std::size_t index);
    const TrailFrame &frame(std::size_t index) const;
    int frameNumber(std::size_t index) const;
    double frameTime(std::size_t index) const;
    double frameSecondTime(std::size_t index) const;
    int frameIndexOf(int frameNumber) const;
    int closestFrame(double t) const;
    // Empty for an empty trail or a time older than the oldest frame when
    // that frame is the closest.
    std::optional<int> closestFrameWithin(double t) const;
    double trailDuration() const;
    bool findObservation(int trackId, float pixel[2], std::size_t &index, int &camera) const;
    // end 0 means the trail size.
    bool findStoredPoint(int trackId, std::size_t &index, int &camera, Eigen::Vector3d &point,
        std::size_t start, std::size_t end) const;
    bool findTrackEnds(int trackId, std::size_t &newest, std::size_t &oldest, int &camera,
        Eigen::Vector2d &newestPoint, Eigen::Vector2d &oldestPoint) const;
    float depthOfTrack(int trackId) const;
    std::size_t oldestFrameIndex(int trackId) const;
    std::size_t oldestObservationIndex(int trackId) const;
    void listFrames(std::vector<SelectedFrame> &out, std::uint64_t camera) const;
    void collectTracks(std::map<int, TrailTrack> &out) const;

    // Velocities of the track's normalised points in frames 0 and 1 and,
    // with a positive readout time, their rolling-shutter compensation. A
    // debug list receives (measured, compensated, velocity) of frame 0.
    void compensateRollingShutter(int trackId, double readoutTime, std::vector<RollingShutterEntry> *debugEntries);
    // Chooses the trail frames of a track for an update; returns the listing
    // kind (0 per-camera stereo listing, 1 both cameras, 2 first camera) and
    // the number of selected frames in count.
    int selectTrackFrames(int trackId, std::vector<SelectedFrame> &out, int mode, std::mt19937 &rng,
        bool stereoCheck, std::size_t &count);
    void gatherPixels(int trackId, const std::vector<SelectedFrame> &frames,
        std::vector<Eigen::Vector2d> &points, std::vector<Eigen::Vector2d> &velocities,
        Eigen::VectorXd &stacked) const;
    // Copies the stored stereo points into the camera poses; false when some
    // listed observation has no valid point.
    bool collectObservations(int trackId, const std::vector<SelectedFrame> &frames,
        std::vector<TrailCameraPose> &poses) const;
    void markTrackUsed(int trackId, const std::vector<SelectedFrame> &frames, int mode);

private:
    int dropFrame();
    bool tryRemoveFrame(int index);
    bool trackVelocity(int trackId, std::size_t a, std::size_t b, int record, double readoutTime,
        Eigen::Vector2d &velocity) const;

    const Parameters &params;
    std::vector<TrailFrame> trail;
    int dropCounter = 0;
    std::vector<int> featureSlotList;
    std::vector<int> slamFrames;
    std::vector<int> keptFrames;
    std::vector<int> selection;
    std::vector<int> candidates;
};

} // namespace odometry
} // namespace kelvaro

#endif
