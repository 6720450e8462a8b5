// Re-recognition of the keyframe where a rendered loop returns to a place it
// mapped a turn before, in maps of about 1,000, 10,000 and 50,000 map points:
// among the points outside its local map (loop closure) and among every map
// point (the single-shot relocalisation of a lost keyframe). And the landmark
// localiser placing a map by marker sightings.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "parameters/parameters.hpp"
#include "slam/map/deduplicator.hpp"
#include "slam/loop_closure/localizer.hpp"
#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/map/map.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "support/synthetic_map.hpp"

namespace {

using namespace kelvaro;

// The loop walked with `perTurn` keyframes a turn up to keyframe perTurn + 8,
// which stands where keyframe 8 stood.
std::unique_ptr<slam::Map> loopMap(int columns, int rows, int perTurn) {
    test::SyntheticMapSettings settings = test::loopMapSettings(perTurn + 8, columns, rows);
    settings.interval = settings.loopPeriod / perTurn;
    settings.driftPerMetre = 0.03;
    settings.headingDriftPerMetre = 0.1;
    return test::renderedMap(settings);
}

// wholeMap: among every map point (relocalisation), else among the points
// outside the keyframe's local map (loop closure).
void recognise(benchmark::State &state, bool wholeMap) {
    const int perTurn = static_cast<int>(state.range(2));
    auto map = loopMap(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), perTurn);
    odometry::Parameters parameters;
    auto reRecognition = slam::ReRecognition::create(parameters, nullptr);
    const slam::KeyFrame &keyFrame = map->keyFrame(perTurn + 8, false);
    slam::ReRecognition::Result result;
    for (auto _ : state) {
        if (wholeMap) {
            reRecognition->relocalizeInWholeMap(*map, keyFrame, map->camera(0), result);
        } else {
            reRecognition->matchMapPointsOutsideLocalMap(*map, keyFrame, map->camera(0), false, true, result);
        }
        benchmark::DoNotOptimize(result.matches.data());
    }
    state.counters["mapPoints"] = static_cast<double>(map->mapPointCount());
    state.counters["recognised"] = result.matchedKeyFrame != nullptr ? 1 : 0;
    state.counters["matches"] = static_cast<double>(result.matches.size());
}

void BM_ReRecognitionPerKeyFrame(benchmark::State &state) { recognise(state, false); }
void BM_RelocalizeInWholeMap(benchmark::State &state) { recognise(state, true); }

// The hand-held walk mapped by odometry whose frame lies 2 m and 90 degrees
// off the world, with a 1 m marker 2.5 m ahead of the first keyframe: every
// keyframe that has its four corners in front of it sees the marker
// (exactly); the newest keyframe is pending.
std::unique_ptr<slam::Map> landmarkMap(int keyFrames) {
    test::SyntheticMapSettings settings;
    settings.keyFrames = keyFrames;
    settings.velocities = false;
    settings.linkInformation = 1e3f;
    std::unique_ptr<slam::Map> map = test::renderedMap(settings);
    const util::SE3 markerToWorld =
        map->keyFrame(1, false).pose * util::SE3(Eigen::Vector3d(0, 0, 2.5), Eigen::Quaterniond::Identity());
    slam::Landmark &landmark = map->addLandmark(1);
    landmark.pose = markerToWorld;
    for (const Eigen::Vector2d c : {Eigen::Vector2d(-0.5, 0.5), Eigen::Vector2d(0.5, 0.5),
             Eigen::Vector2d(0.5, -0.5), Eigen::Vector2d(-0.5, -0.5)}) {
        landmark.corners.push_back(markerToWorld.transformPoint(Eigen::Vector3d(c.x(), c.y(), 0)));
    }
    for (const auto &entry : map->keyFrames()) {
        const util::SE3 &cameraToWorld = entry.second.pose;
        std::vector<Eigen::Vector2f> corners;
        for (const Eigen::Vector3d &corner : landmark.corners) {
            const Eigen::Vector3d c = cameraToWorld.inverse().transformPoint(corner);
            if (c.z() > 0.2) corners.emplace_back(c.x() / c.z(), c.y() / c.z());
        }
        if (corners.size() < 4) continue;
        slam::LandmarkObservation &observation = map->addLandmarkObservation(entry.first, 1, 0);
        observation.corners = corners;
        observation.pose = markerToWorld.inverse() * cameraToWorld;
        observation.valid = observation.hasPose = true;
        observation.markerSize = 1.0f;
    }
    const util::SE3 worldToOdometry = util::SE3(Eigen::Vector3d(2.0, 0.0, 0.0),
        Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()))).inverse();
    for (auto &entry : map->keyFrames()) entry.second.pose = entry.second.vioPose = worldToOdometry * entry.second.pose;
    for (auto &entry : map->mapPoints()) entry.second.position = worldToOdometry.transformPoint(entry.second.position);

    // The newest keyframe becomes the pending one, still linked.
    const std::int32_t newest = keyFrames;
    slam::KeyFrame pending;
    slam::copyKeyFrameRecord(map->keyFrame(newest, false), pending);
    const slam::KeyFrameLink link = map->link(newest - 1, newest);
    std::vector<slam::LandmarkObservation> sightings;
    for (const slam::LandmarkObservation &o : map->landmarkObservationsOf(newest)) sightings.push_back(o);
    map->removeKeyFrame(newest, false);
    slam::copyKeyFrameRecord(pending, map->beginKeyFrame(newest));
    map->setPreviousKeyFrame(newest, newest - 1);
    slam::KeyFrameLink copy = link;
    slam::swapKeyFrameLink(copy, map->addLink(newest - 1, newest));
    for (const slam::LandmarkObservation &o : sightings) map->addLandmarkObservation(newest, o.landmarkId, 0) = o;
    return map;
}

// The first localisation: the map moved onto the marker, then optimised with
// the landmark. Building the map is not timed.
void BM_LandmarkLocalizer(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.slam.useLandmarks = true;
    parameters.slam.useVioAbsolutePrior = false; // off with landmarks anyway; says so once per optimiser
    int localised = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<slam::Map> map = landmarkMap(static_cast<int>(state.range(0)));
        auto deduplicator = slam::Deduplicator::create();
        auto optimizer = slam::makeLoopClosureOptimizer(*deduplicator, parameters, nullptr);
        auto localizer = slam::LandmarkLocalizer::create(parameters.slam, *optimizer);
        slam::ReRecognition::Result result;
        state.ResumeTiming();
        localised += localizer->localize(*map, result);
    }
    state.counters["keyFrames"] = static_cast<double>(state.range(0));
    state.counters["localised"] = static_cast<double>(localised) / static_cast<double>(state.iterations());
}

// Points per keyframe x keyframes: 40 x 25, 176 x 56 and 900 x 56, about
// 1,000, 10,000 and 50,000 map points. The sparsest map has 17 rather than 48
// keyframes a turn, so that its keyframe has the 75 matches a recognition
// needs in sight.
BENCHMARK(BM_ReRecognitionPerKeyFrame)
    ->Args({8, 5, 17})
    ->Args({16, 11, 48})
    ->Args({36, 25, 48})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LandmarkLocalizer)->Arg(11)->Arg(41)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelocalizeInWholeMap)
    ->Args({8, 5, 17})
    ->Args({16, 11, 48})
    ->Args({36, 25, 48})
    ->Unit(benchmark::kMillisecond);

} // namespace
