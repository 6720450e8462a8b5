// Groups device messages of the same moment for the plug-in session.

#include "queue_sync/queue_sync.hpp"

#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "lost_messages.hpp"
#include "util/error.hpp"
#include "wrapper_error.hpp"

namespace py = pybind11;

namespace kelvaro {
namespace daiPlugin {
namespace internal {
namespace {

struct QueueRecord {
    bool present = false;
    py::object queue;
    std::shared_ptr<LostMessages> lost;
};

// A script stream's messages taken but not yet given to a group, oldest
// first, at most `limit` (the stream's queue size).
struct ScriptRecord {
    py::object queue;
    std::size_t limit = 1;
    struct Waiting {
        py::object message;
        std::int64_t sequenceNumber;
        double time;
    };
    std::deque<Waiting> waiting;
};

class QueueSyncImpl : public QueueSync {
public:
    explicit QueueSyncImpl(double tolerance) : tolerance(tolerance) {}

    void addQueue(const py::object &device, const std::string &name, std::int32_t size, bool isScript) override {
        if (!isScript) {
            open(device, frameQueues, name, size);
            return;
        }
        if (scriptQueues.count(name)) return;
        ScriptRecord &record = scriptQueues[name];
        record.queue = device.attr("getOutputQueue")("kelvaro_" + name, size, false);
        record.limit = size > 0 ? static_cast<std::size_t>(size) : 1;
    }

    void addFeatureQueue(const py::object &device, const std::string &name, std::int32_t size) override {
        open(device, featureQueues, name, size);
    }

    bool poll() override {
        bool taken = false;
        for (auto &[name, record] : frameQueues) taken = takeFrameMessage(name, record) || taken;
        for (auto &entry : scriptQueues) takeScriptMessage(entry.second);
        for (auto &[name, record] : featureQueues) taken = takeFeatureMessage(name, record) || taken;
        return taken;
    }

    bool isGroupComplete() override {
        for (const auto &entry : frameQueues)
            if (!pending.frames.count(entry.first)) return false;
        for (const auto &entry : featureQueues)
            if (!pending.features.count(entry.first)) return false;
        return true;
    }

    MessageGroup takeGroup() override {
        MessageGroup group = pending;
        startGroup(pending.sequenceNumber + 1, -1);
        for (auto &[name, record] : scriptQueues) attachScriptMessage(group, name, record);
        if (tolerance < 0) {
            bool agree = true;
            for (const auto &entry : group.frames)
                agree = agree && sequenceNumber(entry.second.message) == group.sequenceNumber;
            for (const auto &entry : group.features)
                agree = agree && sequenceNumber(entry.second.message) == group.sequenceNumber;
            if (!agree) util::warn("Frames are not synchronized!");
        }
        return group;
    }

    std::vector<std::string> missingStreams() const override {
        std::vector<std::string> missing;
        for (const auto &entry : frameQueues)
            if (!pending.frames.count(entry.first)) missing.push_back(entry.first);
        for (const auto &entry : featureQueues)
            if (!pending.features.count(entry.first)) missing.push_back(entry.first);
        return missing;
    }

private:
    static void open(const py::object &device, std::map<std::string, QueueRecord> &queues, const std::string &name,
        std::int32_t size) {
        if (queues.count(name)) return;
        py::object queue = device.attr("getOutputQueue")("kelvaro_" + name, size, false);
        queues[name] = QueueRecord{true, std::move(queue), std::make_shared<LostMessages>(name + " message")};
    }

    static std::int64_t sequenceNumber(const py::object &message) {
        return message.attr("getSequenceNum")().cast<std::int64_t>();
    }

    // The next message of the stream, unless it already gave one to the
    // pending group, has none waiting, or the message does not belong.
    py::object takeMessage(bool alreadyPending, QueueRecord &record) {
        if (alreadyPending || !record.present || !record.queue.attr("has")().cast<bool>()) return py::object();
        py::object message = record.queue.attr("get")();
        KELVARO_WRAPPER_ASSERT(message && !message.is_none(), "wrappers/oak/src/queue_sync");
        // Every message the device sent counts, also one too old for the group.
        record.lost->check(sequenceNumber(message));
        if (!accept(message)) return py::object();
        return message;
    }

    bool takeFrameMessage(const std::string &name, QueueRecord &record) {
        py::object message = takeMessage(pending.frames.count(name) > 0, record);
        if (!message) return false;
        pending.frames.emplace(name, FrameMessage{true, std::move(message)});
        return true;
    }

    // Script messages come only for some groups, and may come before the
    // previous group is complete: they wait beside the pending group rather
    // than restart it, which would throw that group's messages away.
    void takeScriptMessage(ScriptRecord &record) {
        if (!record.queue.attr("has")().cast<bool>()) return;
        py::object message = record.queue.attr("get")();
        KELVARO_WRAPPER_ASSERT(message && !message.is_none(), "wrappers/oak/src/queue_sync");
        const std::int64_t n = sequenceNumber(message);
        const double t = deviceTime(message);
        if (record.waiting.size() >= record.limit) record.waiting.pop_front();
        record.waiting.push_back(ScriptRecord::Waiting{std::move(message), n, t});
    }

    // Gives `group` the stream's message of its moment, if one came; older
    // ones are dropped, newer ones wait for their group.
    void attachScriptMessage(MessageGroup &group, const std::string &name, ScriptRecord &record) const {
        while (!record.waiting.empty()) {
            const ScriptRecord::Waiting &front = record.waiting.front();
            const bool older = tolerance < 0 ? front.sequenceNumber < group.sequenceNumber
                                             : front.time - group.time < -tolerance;
            const bool newer = tolerance < 0 ? front.sequenceNumber > group.sequenceNumber
                                             : front.time - group.time > tolerance;
            if (newer) return;
            if (!older) {
                group.frames[name] = FrameMessage{true, front.message};
                record.waiting.pop_front();
                return;
            }
            record.waiting.pop_front();
        }
    }

    bool takeFeatureMessage(const std::string &name, QueueRecord &record) {
        py::object message = takeMessage(pending.features.count(name) > 0, record);
        if (!message) return false;
        py::object tracked = message.attr("trackedFeatures");
        pending.features.emplace(name, FeatureMessage{true, std::move(message), std::move(tracked)});
        return true;
    }

    static double deviceTime(const py::object &message) {
        return message.attr("getTimestampDevice")().attr("total_seconds")().cast<double>();
    }

    bool accept(const py::object &message) { return acceptMessage(sequenceNumber(message), deviceTime(message)); }

    bool acceptMessage(std::int64_t n, double t) {
        if (tolerance < 0) {
            if (n < pending.sequenceNumber) return false;
            if (n > pending.sequenceNumber) startGroup(n, t);
            return true;
        }
        if (!pending.hasTime) {
            pending.time = t;
            pending.hasTime = true;
            return true;
        }
        const double d = t - pending.time;
        if (d < -tolerance) return pendingIsGlitch(n, t);
        if (d > tolerance) startGroup(n, t);
        return true;
    }

    // A message stamped far ahead (a timestamp glitch of the device) would
    // hold its group's time, so that every message of the other streams
    // came too early for it until the device's clock caught up (for ever,
    // to a person waiting). Streams that lag the group only catch up with
    // it within their queues' length: the others' messages running on for
    // more than GLITCH_SECONDS without reaching it mark it a glitch, and
    // the message at hand starts the group again.
    bool pendingIsGlitch(std::int64_t n, double t) {
        constexpr double GLITCH_SECONDS = 1.0;
        if (!rejecting) {
            rejecting = true;
            firstRejectedTime = t;
            return false;
        }
        if (!(t - firstRejectedTime > GLITCH_SECONDS)) return false;
        std::string streams;
        for (const auto &entry : pending.frames) streams += (streams.empty() ? "" : ", ") + entry.first;
        for (const auto &entry : pending.features) streams += (streams.empty() ? "" : ", ") + entry.first;
        util::warnf("Ignoring the %s message%s stamped %.3f s: for %.1f s the other streams sent messages at least "
                    "%.3f s older (a timestamp glitch of the device)",
            streams.c_str(), pending.frames.size() + pending.features.size() == 1 ? "" : "s", pending.time,
            t - firstRejectedTime, pending.time - t);
        startGroup(n, t);
        return true;
    }

    void startGroup(std::int64_t n, double t) {
        rejecting = false;
        pending.sequenceNumber = n;
        pending.time = t;
        pending.hasTime = t != -1;
        pending.frames.clear();
        pending.features.clear();
    }

    const double tolerance;
    std::map<std::string, QueueRecord> frameQueues;
    std::map<std::string, ScriptRecord> scriptQueues;
    std::map<std::string, QueueRecord> featureQueues;
    MessageGroup pending;
    // Messages too old for the pending group have come since the first of
    // them, stamped `firstRejectedTime`.
    bool rejecting = false;
    double firstRejectedTime = 0;
};

} // namespace

std::unique_ptr<QueueSync> createQueueSync(double tolerance) {
    return std::make_unique<QueueSyncImpl>(tolerance);
}

} // namespace internal
} // namespace daiPlugin
} // namespace kelvaro
