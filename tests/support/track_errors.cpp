/*
 * Measures how far tracked features lie from where the synthetic scene says they should be. Frames
 * are passed to add in ascending order; it casts the ray of an earlier or left pixel into the
 * room, projects the hit into the other view and stores the distance in pixels. The samples pile
 * up over the run, and errors condenses them into percentiles without clearing them.
 */
#include "support/track_errors.hpp"

#include <algorithm>
#include <cmath>

namespace kelvaro {
namespace test {

// Takes the list by value because it is sorted here. An empty list returns early, as size() - 1
// would wrap around.
PixelErrors pixelErrors(std::vector<double> errors) {
    PixelErrors out;
    out.count = errors.size();
    if (errors.empty()) return out;
    std::sort(errors.begin(), errors.end());
    const auto at = [&](double q) {
        // Picks the nearest rank without interpolating: for 10 errors and q = 0.9, 8.1 + 0.5
        // truncates to index 8, the ninth smallest.
        const std::size_t i = static_cast<std::size_t>(q * static_cast<double>(errors.size() - 1) + 0.5);
        return errors[std::min(i, errors.size() - 1)];
    };
    out.median = at(0.5);
    out.p90 = at(0.9);
    out.p99 = at(0.99);
    const auto above = std::count_if(errors.begin(), errors.end(), [](double e) { return e > 1.0; });
    out.beyondOnePixel = static_cast<double>(above) / static_cast<double>(errors.size());
    return out;
}

TrackErrorMeter::TrackErrorMeter(const SyntheticSequence &sequence, int driftFrames)
    : sequence(sequence), driftFrames(driftFrames) {}

// Returns false, leaving out untouched, when the ray meets no surface or the point is not in front
// of the target camera. The result may lie outside the image.
bool TrackErrorMeter::truePixel(int fromFrame, int from, const Eigen::Vector2d &pixel, int toFrame, int to,
    Eigen::Vector2d &out) const {
    const PinholeIntrinsics &K = sequence.settings.intrinsics;
    Eigen::Matrix3d R;
    Eigen::Vector3d centre;
    sequence.cameraPose(from, sequence.frameTime(fromFrame), R, centre);
    const Eigen::Vector3d ray((pixel.x() - K.principalPointX) / K.focalLength,
        (pixel.y() - K.principalPointY) / K.focalLength, 1.0);
    double t = 0;
    int face = -1;
    if (!sequence.room.intersect(centre, R * ray, t, face)) return false;
    const Eigen::Vector3d point = centre + t * (R * ray);
    sequence.cameraPose(to, sequence.frameTime(toFrame), R, centre);
    const Eigen::Vector3d p = R.transpose() * (point - centre);
    // Written as a negation so that a NaN depth is rejected as well.
    if (!(p.z() > 1e-6)) return false;
    out = Eigen::Vector2d(K.focalLength * p.x() / p.z() + K.principalPointX,
        K.focalLength * p.y() / p.z() + K.principalPointY);
    return true;
}

void TrackErrorMeter::add(int k, const std::vector<tracker::Feature> &tracks) {
    // After a skipped frame no track counts as continued, so all of them start over.
    const bool consecutive = lastFrame >= 0 && k == lastFrame + 1;
    std::unordered_map<int, Eigen::Vector2d> current;
    for (const tracker::Feature &track : tracks) {
        if (track.camera[0] != 0 || !tracker::isTracked(track.status[0])) continue;
        const Eigen::Vector2d pixel(track.point[0].x, track.point[0].y);
        current[track.id] = pixel;
        Eigen::Vector2d expected;
        const auto before = consecutive ? previous.find(track.id) : previous.end();
        if (before != previous.end() && truePixel(lastFrame, 0, before->second, k, 0, expected)) {
            temporal.push_back((pixel - expected).norm());
            motion.push_back((pixel - before->second).norm());
        }
        // A track seen again after a gap, or new, starts over.
        auto start = starts.find(track.id);
        // A continued track keeps its first pixel as the reference, so drift gathers the error
        // since the start, while temporal covers one step. Past driftFrames it adds no more drift
        // samples.
        if (start == starts.end() || before == previous.end()) {
            starts[track.id] = {k, pixel};
        } else if (k - start->second.frame <= driftFrames
            && truePixel(start->second.frame, 0, start->second.pixel, k, 0, expected)) {
            drift.push_back((pixel - expected).norm());
        }
        // The left pixel as tracked is the reference, so this error holds only the left-to-right
        // mismatch.
        if (sequence.settings.cameraCount == 2 && track.camera[1] == 1 && tracker::isTracked(track.status[1])
            && truePixel(k, 0, pixel, k, 1, expected)) {
            stereo.push_back((Eigen::Vector2d(track.point[1].x, track.point[1].y) - expected).norm());
        }
    }
    // Only tracks present in this frame remain, so one missing here counts as new when it returns.
    previous.swap(current);
    lastFrame = k;
}

TrackErrors TrackErrorMeter::errors() const {
    TrackErrors out;
    out.temporal = pixelErrors(temporal);
    out.stereo = pixelErrors(stereo);
    out.drift = pixelErrors(drift);
    out.medianMotion = pixelErrors(motion).median;
    return out;
}

} // namespace test
} // namespace kelvaro
