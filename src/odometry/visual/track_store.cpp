/*
 * Maintains a newest-first trail of camera frames with the feature-track observations in each, and
 * serves them to a visual update. insertFrame makes room through dropFrame, which respects the
 * kept and SLAM frame lists. For an update, selectTrackFrames turns a track into a list of trail
 * indices, gatherPixels and collectObservations read the data behind that list, and markTrackUsed
 * sets the flags that steer the next selection. Such a list holds plain positions, so it must be
 * consumed before a frame is inserted or removed, which shifts them. compensateRollingShutter
 * rewrites the normalised points that gatherPixels hands out, so it has to run first.
 */
#include "odometry/visual/track_store.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "odometry/visual/trail_camera_pose.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {
namespace {

constexpr int UNKNOWN_SELECTION_MODE = 167;

bool contains(const std::vector<int> &list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool holds(const TrailFrame &frame, int trackId) { return frame.tracks.count(trackId) > 0; }

} // namespace

// Keeps a reference to the parameters, so they must outlive the store. The slot count is clamped
// at 0 because a negative value would turn into a huge vector size; -1 marks a free slot.
TrackStore::TrackStore(const Parameters &parameters) :
    params(parameters),
    featureSlotList(std::max(0, params.odometry.stateFeaturePointCount), -1)
{
    insertFrame(0, 0.0, 0.0);
}

int TrackStore::insertFrame(int frameNumber, double time, double secondTime) {
    const int trailLength = params.odometry.cameraTrailLength;
    int dropped = trailLength;
    // The trail may hold trailLength + 1 frames: the current one plus trailLength older ones. Only
    // when it is that full is a frame dropped, so index trailLength exists whenever dropFrame
    // runs.
    if (static_cast<int>(trail.size()) > trailLength) dropped = dropFrame();
    TrailFrame frame;
    frame.frameNumber = frameNumber;
    frame.time = time;
    frame.secondTime = secondTime;
    trail.insert(trail.begin(), std::move(frame));
    return dropped;
}

// Which frame leaves a full trail: first a frame beyond a trackless one, then
// a binary-counter decimation that keeps the oldest slots at exponentially
// growing age, the regular slots holding consecutive frames.
int TrackStore::dropFrame() {
    // The trail splits by index into regular slots up to a, then b strided slots, then n
    // logarithmic slots ending at L. With L = 20, b = 5 and n = 4, a is 11, the strided slots are
    // 12 to 16 and the logarithmic ones 17 to 20.
    const auto &o = params.odometry;
    const int L = o.cameraTrailLength;
    const int n = o.trailLogarithmicSlots;
    const int b = o.trailStridedSlots;
    const int c = b > 0 ? o.trailStride : 1;
    const int a = L - (b + n);

    // Looks for the newest trackless frame behind index 0 and removes the oldest unprotected frame
    // at or beyond it. If all of those are protected, the regular decimation below decides.
    if (!o.keepSparseTrailFrames) {
        for (int i = 1; i < static_cast<int>(trail.size()); ++i) {
            if (!trail[i].tracks.empty()) continue;
            for (int j = L; j >= i; --j) {
                if (tryRemoveFrame(j)) return j;
            }
            break;
        }
    }

    const std::size_t attempts = trail.size();
    for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
        // The counter outlives the call and also advances after a blocked attempt, so each retry
        // moves on to the next step of the pattern instead of testing the same slot again.
        const int e = ++dropCounter;
        // Between stride steps a frame leaves the regular part, so the older slots keep their
        // frames. Only on each c-th count does the frame at a move on into the older slots, which
        // spaces the strided ones c frames apart. Testing c <= 0 first also keeps the modulo from
        // dividing by zero.
        if (n == 0 || c <= 0 || e % c != 0) {
            for (int j = a; j >= 2; --j) {
                if (tryRemoveFrame(j)) return j;
            }
        } else {
            // The lowest set bit of d picks the slot. With L = 20 and n = 4, d = 1, 2, 3, 4 gives
            // 16, 17, 16, 18, so each older slot is thinned half as often as the one before it.
            // When none of the low n bits is set, as for d = 16, the oldest frame at L goes.
            const int d = e / c;
            int candidate = L;
            for (int k = 0; k < n; ++k) {
                if (d & (1 << k)) {
                    candidate = L - n + k;
                    break;
                }
            }
            if (tryRemoveFrame(candidate)) return candidate;
        }
    }
    // Every candidate is protected. A keyframe that SLAM still has to link
    // to the next one outranks a frame an earlier SLAM result matched: the
    // oldest frame that is not kept goes; only with all of them kept does
    // the last regular one.
    for (int j = L; j > a; --j) {
        if (!contains(keptFrames, frame(j).frameNumber)) {
            removeFrame(j);
            return j;
        }
    }
    removeFrame(a);
    return a;
}

// Returns false and leaves the trail untouched when the frame is protected. Kept frames are
// protected in every mode, SLAM frames only while map points or a fixed map are in use and the map
// point mode is 1, 2, 5 or 6.
bool TrackStore::tryRemoveFrame(int index) {
    const int number = frame(index).frameNumber;
    if (contains(keptFrames, number)) return false;
    const int mode = params.slam.vioMapPointMode;
    const bool slamProtects = (params.slam.useSlamMapPointsInVio || params.slam.fixedMap) &&
        (mode == 1 || mode == 2 || mode == 5 || mode == 6);
    if (slamProtects && contains(slamFrames, number)) return false;
    removeFrame(index);
    return true;
}

void TrackStore::removeFrame(int index) {
    // The index is signed, so a negative one is caught here before it reaches the iterator
    // arithmetic.
    if (index < 0 || index >= static_cast<int>(trail.size())) throw std::out_of_range("invalid vector subscript");
    trail.erase(trail.begin() + index);
}

// Index 0, the current frame, stays; throws when the trail has no second frame.
void TrackStore::removeSecondFrame() { removeFrame(1); }

void TrackStore::pruneTracks(bool keepTracked) {
    if (trail.empty()) return;
    const auto &newest = trail[0].tracks;
    // Slots are freed before the early return below, so this also happens with multiple cameras,
    // where the older frames keep all their tracks.
    for (int &slot : featureSlotList) {
        if (!keepTracked || !newest.count(slot)) slot = -1;
    }
    if (params.tracker.useMultiCamera || trail.size() < 2) return;
    for (std::size_t i = 1; i < trail.size(); ++i) {
        auto &tracks = trail[i].tracks;
        if (!keepTracked) {
            tracks.clear();
        } else {
            for (auto it = tracks.begin(); it != tracks.end();) {
                if (newest.count(it->first)) ++it;
                else it = tracks.erase(it);
            }
        }
        // Once a frame has lost all its tracks, everything older is cleared too, so the frames
        // with tracks form one run behind the newest. With keepTracked false this triggers at
        // frame 1 already. dropFrame then finds the trackless frames and sheds them first.
        if (tracks.empty()) {
            for (std::size_t j = i + 1; j < trail.size(); ++j) trail[j].tracks.clear();
            return;
        }
    }
}

void TrackStore::addKeptFrame(int frameNumber) { keptFrames.push_back(frameNumber); }

// Stops at the first number that is not below the limit, so it relies on the numbers having been
// added in ascending order. With 3, 7, 12 kept and a limit of 8, only 12 remains and is returned.
int TrackStore::dropKeptFramesBefore(int frameNumber) {
    auto it = keptFrames.begin();
    while (it != keptFrames.end() && *it < frameNumber) ++it;
    keptFrames.erase(keptFrames.begin(), it);
    return keptFrames.empty() ? -1 : keptFrames.front();
}

// Replaces the whole list, so frames of an earlier result lose their protection unless they are
// listed again.
void TrackStore::setSlamFrames(const std::vector<int> &frameNumbers) { slamFrames = frameNumbers; }

void TrackStore::removeCameraObservations(int camera) {
    for (auto &frame : trail) {
        for (auto it = frame.tracks.begin(); it != frame.tracks.end();) {
            auto &observation = it->second;
            // Without its first camera nothing of the observation is kept, not even the second
            // view. Losing only the second camera leaves a mono observation, whose stereo point
            // may no longer be used.
            if (observation.firstCamera == camera) {
                it = frame.tracks.erase(it);
                continue;
            }
            if (observation.secondCamera == camera) {
                observation.secondCamera = -1;
                observation.valid = false;
            }
            ++it;
        }
    }
}

void TrackStore::clearFeatureSlots() { std::fill(featureSlotList.begin(), featureSlotList.end(), -1); }

// Does not look for a slot the track already holds, so assigning the same track twice occupies two
// slots.
int TrackStore::assignFeatureSlot(int trackId) {
    for (std::size_t i = 0; i < featureSlotList.size(); ++i) {
        if (featureSlotList[i] == -1) {
            featureSlotList[i] = trackId;
            return static_cast<int>(i);
        }
    }
    return -1;
}

TrailFrame &TrackStore::frame(std::size_t index) {
    if (index >= trail.size()) throw std::out_of_range("invalid vector subscript");
    return trail[index];
}

const TrailFrame &TrackStore::frame(std::size_t index) const {
    if (index >= trail.size()) throw std::out_of_range("invalid vector subscript");
    return trail[index];
}

int TrackStore::frameNumber(std::size_t index) const { return frame(index).frameNumber; }
double TrackStore::frameTime(std::size_t index) const { return frame(index).time; }
double TrackStore::frameSecondTime(std::size_t index) const { return frame(index).secondTime; }

// Returns -1 when no frame has the number; if several do, the newest one is found.
int TrackStore::frameIndexOf(int number) const {
    for (std::size_t i = 0; i < trail.size(); ++i) {
        if (trail[i].frameNumber == number) return static_cast<int>(i);
    }
    return -1;
}

// On a tie the newer frame wins, because a later one must be strictly closer. An empty trail also
// gives 0, so callers have to rule that out themselves.
int TrackStore::closestFrame(double t) const {
    int best = 0;
    double bestDistance = 0.0;
    for (std::size_t i = 0; i < trail.size(); ++i) {
        const double distance = std::abs(trail[i].time - t);
        if (i == 0 || distance < bestDistance) {
            best = static_cast<int>(i);
            bestDistance = distance;
        }
    }
    return best;
}

std::optional<int> TrackStore::closestFrameWithin(double t) const {
    if (trail.empty()) return std::nullopt;
    const int index = closestFrame(t);
    // Only times before the trail are refused. With frame times 5, 4, 3, a time of 2.5 gives
    // nothing, while 5.7 still gives index 0.
    if (index == static_cast<int>(trail.size()) - 1 && t < trail[index].time) return std::nullopt;
    return index;
}

// Measured in secondTime from the newest frame back to the oldest one that still has tracks;
// trackless frames at the old end do not count. If only the newest frame has tracks, or none has,
// the result is 0.
double TrackStore::trailDuration() const {
    if (trail.size() < 2) return 0.0;
    for (std::size_t i = trail.size(); i-- > 0;) {
        if (!trail[i].tracks.empty() || i == 0) return trail[0].secondTime - trail[i].secondTime;
    }
    return 0.0;
}

// Looks only in the two newest frames, preferring the newest, and reports the first camera's
// pixel. The outputs stay unchanged when it returns false.
bool TrackStore::findObservation(int trackId, float pixel[2], std::size_t &index, int &camera) const {
    for (std::size_t i = 0; i < std::min<std::size_t>(2, trail.size()); ++i) {
        const auto it = trail[i].tracks.find(trackId);
        if (it == trail[i].tracks.end() || it->second.firstCamera < 0) continue;
        pixel[0] = static_cast<float>(it->second.cameras[0].pixel.x());
        pixel[1] = static_cast<float>(it->second.cameras[0].pixel.y());
        index = i;
        camera = it->second.firstCamera;
        return true;
    }
    return false;
}

bool TrackStore::findStoredPoint(int trackId, std::size_t &index, int &camera, Eigen::Vector3d &point,
    std::size_t start, std::size_t end) const
{
    if (end == 0) end = trail.size();
    end = std::min(end, trail.size());
    for (std::size_t i = start; i < end; ++i) {
        const auto it = trail[i].tracks.find(trackId);
        if (it == trail[i].tracks.end()) {
            // Only the newest frame may lack the track. A gap in any older frame ends the search,
            // so the point comes from an unbroken run of observations.
            if (i == 0) continue;
            return false;
        }
        const Eigen::Vector3d &p = it->second.point;
        if (p.z() > 0) {
            // Undoes the (X/Z, Y/Z, 1/Z) form to give (X, Y, Z): a stored (0.5, -0.25, 0.25)
            // becomes (2, -1, 4).
            point = Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
            camera = it->second.firstCamera;
            index = i;
            return true;
        }
    }
    return false;
}

// Scans from both ends for frames where the track has a first camera; gaps in between do not
// matter. Returns false when fewer than two such frames exist, although with exactly one the
// outputs are filled with that observation for both ends.
bool TrackStore::findTrackEnds(int trackId, std::size_t &newest, std::size_t &oldest, int &camera,
    Eigen::Vector2d &newestPoint, Eigen::Vector2d &oldestPoint) const
{
    if (trail.size() < 2) return false;
    const auto seenIn = [&](std::size_t i) -> const TrackObservation * {
        const auto it = trail[i].tracks.find(trackId);
        if (it == trail[i].tracks.end() || it->second.firstCamera < 0) return nullptr;
        return &it->second;
    };
    const TrackObservation *first = nullptr;
    for (newest = 0; newest < trail.size(); ++newest) {
        if ((first = seenIn(newest))) break;
    }
    if (!first) return false;
    const TrackObservation *last = first;
    for (oldest = trail.size() - 1; oldest > newest; --oldest) {
        if ((last = seenIn(oldest))) break;
    }
    if (!last) last = first;
    camera = first->firstCamera;
    newestPoint = first->cameras[0].normalized;
    oldestPoint = last->cameras[0].normalized;
    return newest != oldest;
}

// The stored third component is the inverse depth, so 0.25 gives 4. Returns -1 when the newest
// frame has no such track or no point for it.
float TrackStore::depthOfTrack(int trackId) const {
    const auto &tracks = frame(0).tracks;
    const auto it = tracks.find(trackId);
    if (it == tracks.end() || it->second.point.z() <= 0) return -1.0f;
    return static_cast<float>(1.0 / it->second.point.z());
}

// Gives 0 for an unknown track too, which looks the same as a track seen only in the newest frame.
// oldestObservationIndex tells the two apart.
std::size_t TrackStore::oldestFrameIndex(int trackId) const {
    for (std::size_t i = trail.size(); i-- > 0;) {
        if (holds(trail[i], trackId)) return i;
    }
    return 0;
}

std::size_t TrackStore::oldestObservationIndex(int trackId) const {
    for (std::size_t i = trail.size(); i-- > 0;) {
        if (holds(trail[i], trackId)) return i;
    }
    // One past the last index, so it matches no frame when selectTrackFrames compares against it.
    return trail.size();
}

void TrackStore::listFrames(std::vector<SelectedFrame> &out, std::uint64_t camera) const {
    out.clear();
    for (std::size_t i = 0; i < trail.size(); ++i) out.push_back({static_cast<std::int32_t>(i), camera});
}

// Pixels are the first camera's, newest first. Frames without the track leave no placeholder, so a
// position in the list is not a trail index.
void TrackStore::collectTracks(std::map<int, TrailTrack> &out) const {
    out.clear();
    std::set<int> newest;
    if (!trail.empty()) {
        for (const auto &entry : trail[0].tracks) newest.insert(entry.first);
    }
    for (const auto &frame : trail) {
        for (const auto &entry : frame.tracks) {
            auto inserted = out.emplace(entry.first, TrailTrack());
            if (inserted.second) inserted.first->second.inNewestFrame = newest.count(entry.first) > 0;
            inserted.first->second.pixels.push_back(entry.second.cameras[0].pixel);
        }
    }
}

// v = (measured(a) - measured(b)) / dt, dt the time between the two readouts
// of the point (frame times plus the rolling-shutter row offset).
bool TrackStore::trackVelocity(int trackId, std::size_t a, std::size_t b, int record, double readoutTime,
    Eigen::Vector2d &velocity) const
{
    // The track must be present in both frames; the lookups below throw otherwise.
    if (record < 0 || record > 1) throw std::out_of_range("invalid array<T, N> subscript");
    const CameraObservation &newer = frame(a).tracks.at(trackId).cameras[record];
    const CameraObservation &older = frame(b).tracks.at(trackId).cameras[record];
    double dt = frame(a).time - frame(b).time;
    // Points read out at different rows are further apart or closer in time than their frames.
    // With frames 0.05 s apart, a readout of 0.02 s and fractions 0.75 and 0.25, dt becomes 0.05 +
    // 0.5 * 0.02 = 0.06 s.
    if (params.odometry.rollingShutterCorrection && readoutTime > 0) {
        dt += (newer.shutterFraction - older.shutterFraction) * readoutTime;
    }
    // A zero interval would give an infinite velocity.
    if (!(dt > 0)) return false;
    velocity = (newer.measuredNormalized - older.measuredNormalized) / dt;
    return true;
}

// Needs the track in the two newest frames and strictly increasing frame times, and otherwise
// changes nothing. An unusable interval found later returns before any point is moved, though
// velocities set up to then remain.
void TrackStore::compensateRollingShutter(int trackId, double readoutTime,
    std::vector<RollingShutterEntry> *debugEntries)
{
    if (trail.size() < 2 || !(trail[1].time < trail[0].time)) return;
    if (!holds(trail[0], trackId) || !holds(trail[1], trackId)) return;
    TrackObservation &newest = trail[0].tracks.at(trackId);
    TrackObservation &previous = trail[1].tracks.at(trackId);
    const bool thirdFrame = trail.size() > 2 && holds(trail[2], trackId);
    for (int r = 0; r < 2; ++r) {
        Eigen::Vector2d velocity;
        if (!trackVelocity(trackId, 0, 1, r, readoutTime, velocity)) return;
        newest.cameras[r].velocity = velocity;
        // With a third frame, the velocity of frame 1 spans frames 0 and 2, a difference centred
        // on it. Without one, it borrows the velocity of the newest frame.
        if (thirdFrame) {
            if (trail[2].time >= trail[0].time) return;
            if (!trackVelocity(trackId, 0, 2, r, readoutTime, velocity)) return;
            previous.cameras[r].velocity = velocity;
        } else {
            previous.cameras[r].velocity = newest.cameras[r].velocity;
        }
    }
    if (params.odometry.rollingShutterCorrection && readoutTime > 0) {
        // Move each point to where it was at the middle of the readout.
        for (TrackObservation *o : {&newest, &previous}) {
            for (auto &c : o->cameras) {
                // Starts from the measured point, so a frame that is corrected first as the newest
                // and again as the previous one does not accumulate shifts. With fraction 0.75,
                // readout 0.02 s and velocity 0.4, the point moves back by 0.25 * 0.02 * 0.4 =
                // 0.002; at fraction 0.5 it stays put.
                c.normalized = c.measuredNormalized - (c.shutterFraction - 0.5) * readoutTime * c.velocity;
            }
        }
    }
    if (debugEntries) {
        const CameraObservation &c = newest.cameras[0];
        debugEntries->push_back({{c.measuredNormalized.x(), c.measuredNormalized.y(), c.normalized.x(),
            c.normalized.y(), c.velocity.x(), c.velocity.y()}});
    }
}

int TrackStore::selectTrackFrames(int trackId, std::vector<SelectedFrame> &out, int mode, std::mt19937 &rng,
    bool stereoCheck, std::size_t &count)
{
    out.clear();
    // Both lists are members reused as scratch space; their contents mean nothing after the call.
    selection.clear();
    candidates.clear();
    count = 0;

    const bool sampled = mode == 2;
    if (mode != 0 && mode != 1 && mode != 2) KELVARO_FAIL(UNKNOWN_SELECTION_MODE);
    // Mode 0 takes the unused observations plus the track's oldest one even if used, mode 1 takes
    // all, and mode 2 draws from the unused ones.
    const std::size_t oldest = mode == 0 ? oldestObservationIndex(trackId) : trail.size();
    for (std::size_t i = 0; i < trail.size(); ++i) {
        const auto it = trail[i].tracks.find(trackId);
        if (it == trail[i].tracks.end()) continue;
        const bool used = it->second.used;
        if (mode == 1 || (mode == 0 && (!used || i == oldest))) selection.push_back(static_cast<int>(i));
        else if (sampled && !used) candidates.push_back(static_cast<int>(i));
    }

    // Draws without repetition: the chosen candidate is overwritten by the last one and the list
    // shrinks. With 7 candidates and a fraction of 0.5, round(3.5) = 4 are drawn.
    if (sampled) {
        // Never draw more than there are; a fraction above 1 takes them all.
        std::size_t k = static_cast<std::size_t>(std::max(0.0,
            std::round(static_cast<double>(candidates.size()) * params.odometry.observationSubsetFraction)));
        k = std::min(k, candidates.size());
        for (std::size_t drawn = 0; drawn < k; ++drawn) {
            const std::size_t t = rng() % candidates.size();
            selection.push_back(candidates[t]);
            candidates[t] = candidates.back();
            candidates.pop_back();
        }
        // Forces the newest frame in by replacing a drawn one, so the number selected stays the
        // same. The track must therefore be present in frame 0, or the lookups below throw.
        // Sorting afterwards restores newest-first order.
        if (!selection.empty() && !contains(selection, 0)) selection.front() = 0;
        std::sort(selection.begin(), selection.end());
    }

    const auto observationAt = [&](int i) -> const TrackObservation & { return trail.at(i).tracks.at(trackId); };
    // Lists all first-camera views, then all second-camera views, with the record number as camera
    // value. Here count covers only the frames seen by both cameras: three frames of which two are
    // stereo give five entries and a count of 2.
    if (stereoCheck && params.tracker.useSeparateStereoObservations) {
        for (int record = 0; record < 2; ++record) {
            for (int i : selection) {
                const auto &o = observationAt(i);
                const int cameraIndex = record == 0 ? o.firstCamera : o.secondCamera;
                if (cameraIndex >= 0) out.push_back({i, static_cast<std::uint64_t>(record)});
            }
        }
        for (int i : selection) {
            const auto &o = observationAt(i);
            if (o.firstCamera >= 0 && o.secondCamera >= 0) ++count;
        }
        return 0;
    }

    count = selection.size();
    // Throws for an empty selection, which happens when the track is nowhere in the trail or when
    // mode 2 draws nothing.
    const TrackObservation &first = observationAt(selection.at(0));
    int kind = 2;
    if (stereoCheck) {
        // One mono observation is enough to fall back to first-camera views for the whole track.
        const bool allStereo = std::all_of(selection.begin(), selection.end(), [&](int i) {
            const auto &o = observationAt(i);
            return o.firstCamera >= 0 && o.secondCamera >= 0;
        });
        if (allStereo) kind = 1;
    }
    // The camera indices of the newest selected observation stand for all selected frames. For
    // kind 1 the list has 2 * count entries, the first half for the first camera and the second
    // half for the second.
    for (int i : selection) out.push_back({i, static_cast<std::uint64_t>(first.firstCamera)});
    if (kind == 1) {
        for (int i : selection) out.push_back({i, static_cast<std::uint64_t>(first.secondCamera)});
    }
    return kind;
}

void TrackStore::gatherPixels(int trackId, const std::vector<SelectedFrame> &frames,
    std::vector<Eigen::Vector2d> &points, std::vector<Eigen::Vector2d> &velocities,
    Eigen::VectorXd &stacked) const
{
    points.clear();
    velocities.clear();
    stacked.setZero(2 * static_cast<Eigen::Index>(frames.size()));
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const auto &o = frame(frames[k].trailIndex).tracks.at(trackId);
        // The cast back to signed lets a stored -1, which became a huge unsigned value, compare
        // equal to -1 again.
        const int record = static_cast<std::int64_t>(frames[k].camera) == o.firstCamera ? 0 : 1;
        const CameraObservation &c = o.cameras[record];
        // View k fills rows 2k and 2k + 1, in the same order as points and velocities.
        stacked.segment<2>(2 * k) = c.normalized;
        points.push_back(c.normalized);
        velocities.push_back(c.velocity);
    }
}

// The entries of poses run parallel to frames, so there must be at least as many. An observation
// without a valid point leaves its pose untouched, and the loop still fills the remaining ones.
bool TrackStore::collectObservations(int trackId, const std::vector<SelectedFrame> &frames,
    std::vector<TrailCameraPose> &poses) const
{
    bool allValid = true;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        TrailCameraPose &pose = poses.at(k);
        const auto &o = frame(frames[k].trailIndex).tracks.at(trackId);
        if (!o.valid) {
            allValid = false;
            continue;
        }
        pose.hasStereoPoint = true;
        pose.stereoPoint = o.point;
        pose.stereoJacobian = o.pointJacobian;
        pose.stereoCovariance = o.pointCovariance;
    }
    return allValid;
}

// Mode 0 marks every observation of the track, selected or not, so the next mode 0 selection holds
// only newer ones and the oldest. Mode 2 marks just the selected frames and leaves the others as
// candidates. Mode 1 marks nothing, as its selection ignores the flag.
void TrackStore::markTrackUsed(int trackId, const std::vector<SelectedFrame> &frames, int mode) {
    if (mode == 0) {
        for (auto &f : trail) {
            const auto it = f.tracks.find(trackId);
            if (it != f.tracks.end()) it->second.used = true;
        }
    } else if (mode == 2) {
        for (const auto &selected : frames) {
            auto &tracks = frame(selected.trailIndex).tracks;
            const auto it = tracks.find(trackId);
            if (it != tracks.end()) it->second.used = true;
        }
    }
}

} // namespace odometry
} // namespace kelvaro
