// The Replay handed to users: forwards every call to the implementation and
// makes destroying the Replay from one of its own callbacks safe. Such a
// call runs on a thread the replay would have to join (the SLAM step, an
// output delivery, the processing worker), so the replay is only asked to
// stop there and its shutdown completes on a thread of its own once the
// callback has returned.

#include <utility>

#include "replay/internal_replay.hpp"
#include "util/thread_setup.hpp"

namespace kelvaro {
namespace replay {
namespace {

// Destroys the replay where its last reference goes, unless that is a
// thread running one of its callbacks (the handle destroyed there, or a
// call from there outliving the handle): then the replay is asked to stop
// and finishes shutting down on a thread of its own.
void destroyOutsideCallbacks(InternalReplayImpl *replay) {
    if (!replay->runsOwnCallback()) {
        delete replay; // shuts down here, joining its threads
        return;
    }
    replay->close(); // only asks for the stop from here
    util::shutDownOnOwnThread([replay] { delete replay; }, "Replay");
}

class ReplayHandle : public InternalReplay {
public:
    explicit ReplayHandle(std::unique_ptr<InternalReplayImpl> made)
        : impl(made.release(), destroyOutsideCallbacks) {}

    void startReplay() override { kept()->startReplay(); }
    void runReplay() override { kept()->runReplay(); }
    bool replayOneLine() override { return kept()->replayOneLine(); }
    void setPlaybackSpeed(double speed) override { kept()->setPlaybackSpeed(speed); }
    void setVioProcessing(bool recordsOnly) override { kept()->setVioProcessing(recordsOnly); }
    void setOutputCallback(const std::function<void(std::shared_ptr<const VioOutput>)> &callback) override {
        kept()->setOutputCallback(callback);
    }
    void setExtendedOutputCallback(
        const std::function<void(std::shared_ptr<const VioOutput>, const std::vector<std::shared_ptr<const Frame>> &)>
            &callback) override {
        kept()->setExtendedOutputCallback(callback);
    }
    void close() override { kept()->close(); }
    void setRecordCallback(const RecordCallback &callback) override { kept()->setRecordCallback(callback); }
    void setPacedRecordCallback(const PacedRecordCallback &callback) override {
        kept()->setPacedRecordCallback(callback);
    }
    void setVioVisualization(bool enabled) override { kept()->setVioVisualization(enabled); }
    void connectVioDebugApi(odometry::DebugAPI &debugApi) override { kept()->connectVioDebugApi(debugApi); }
    void triggerInputFilter(int kind) override { kept()->triggerInputFilter(kind); }
    CommandLineParameters &getParameters() override { return kept()->getParameters(); }
    api::InternalAPI *getVio() override { return kept()->getVio(); }
    void refuseIfClosed(const char *operation) const override { kept()->refuseIfClosed(operation); }
    void warnIfEnded(const char *operation) const override { kept()->warnIfEnded(operation); }

private:
    // Held for the length of each call, so that a callback destroying the
    // Replay during runReplay does not pull the implementation from under
    // that call: it is destroyed when the call returns (see
    // destroyOutsideCallbacks).
    std::shared_ptr<InternalReplayImpl> kept() const { return impl; }

    std::shared_ptr<InternalReplayImpl> impl;
};

} // namespace

std::unique_ptr<InternalReplay> createReplayHandle(const ReplayBuilderData &builderData) {
    return std::unique_ptr<InternalReplay>(
        new ReplayHandle(std::unique_ptr<InternalReplayImpl>(new InternalReplayImpl(builderData))));
}

} // namespace replay
} // namespace kelvaro
