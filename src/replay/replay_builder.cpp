/*
 * Collects the settings for a replay and creates the Replay from them. The setters write into one
 * data object held by shared pointer and return a copy of the Builder, so the copies made along a
 * call chain change the same settings. Times are checked singly as they are set and against each
 * other in build, which then passes the data to createReplayHandle.
 */
#include <cmath>
#include <stdexcept>
#include <utility>

#include "replay/internal_replay.hpp"
#include "util/error.hpp"

namespace kelvaro {

namespace {

replay::ReplayBuilderData &state(const std::shared_ptr<Replay::Builder::Data> &data) {
    KELVARO_ASSERT(data != nullptr, 91011);
    // The Builder holds its data through the public base type, so a Data object of another type
    // gives null here and stops at the second assertion.
    auto *builderData = dynamic_cast<replay::ReplayBuilderData *>(data.get());
    KELVARO_ASSERT(builderData != nullptr, 91012);
    return *builderData;
}

} // namespace

Replay::~Replay() = default;

Replay::Builder::Data::~Data() = default;

Replay::Builder::Builder(std::shared_ptr<Data> data) : data(std::move(data)) {}

Replay::Builder Replay::builder(const std::string &folder, Vio::Builder vioBuilder) {
    auto data = std::make_shared<replay::ReplayBuilderData>();
    data->dataFolder = folder;
    data->vioBuilder = std::move(vioBuilder);
    return Builder(data);
}

Replay::Builder Replay::Builder::setFfmpeg(bool useFfmpeg) {
    state(data).useFfmpeg = useFfmpeg;
    return *this;
}

Replay::Builder Replay::Builder::setIgnoreFolderConfiguration(bool ignore) {
    state(data).ignoreFolderConfiguration = ignore;
    return *this;
}

namespace {

// NaN would compare false everywhere and silently mean "no limit".
void checkSeconds(const char *operation, double seconds) {
    if (!std::isfinite(seconds)) {
        throw std::invalid_argument(util::formatString(
            "Kelvaro error: %s: the time must be a finite number of seconds, not %g.", operation, seconds));
    }
}

} // namespace

// Zero and negative times are accepted here. The flag lets build tell a start time of 0 that was
// asked for from one never given.
Replay::Builder Replay::Builder::setStartTime(double seconds) {
    checkSeconds("setStartTime", seconds);
    replay::ReplayBuilderData &d = state(data);
    d.startTime = seconds;
    d.startTimeSet = true;
    return *this;
}

Replay::Builder Replay::Builder::setStopTime(double seconds) {
    checkSeconds("setStopTime", seconds);
    // The stop time counts from the first record; the replay's own "no
    // limit" value (0 or less) must not be what a caller's stop time means.
    if (!(seconds > 0)) {
        throw std::invalid_argument(util::formatString(
            "Kelvaro error: setStopTime: the stop time must be after the first record (more than 0 seconds), not "
            "%g; leave it unset for no limit.",
            seconds));
    }
    replay::ReplayBuilderData &d = state(data);
    d.stopTime = seconds;
    d.stopTimeSet = true;
    return *this;
}

std::unique_ptr<Replay> Replay::Builder::build() {
    const replay::ReplayBuilderData &d = state(data);
    if (d.dataFolder.empty()) util::throwError("no dataFolder");
    // The two times can be set in either order, so they are compared only here, and only if both
    // were given. With a start of 5, a stop of 5 is refused and 5.1 passes.
    if (d.startTimeSet && d.stopTimeSet && d.stopTime <= d.startTime) {
        throw std::invalid_argument(util::formatString(
            "Kelvaro error: the stop time (%g s) is not after the start time (%g s): nothing would be replayed.",
            d.stopTime, d.startTime));
    }
    return replay::createReplayHandle(d);
}

} // namespace kelvaro
