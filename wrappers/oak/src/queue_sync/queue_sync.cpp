// Groups device messages of the same moment for the plug-in session.

#include "queue_sync/queue_sync.hpp"

#include <utility>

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
};

class QueueSyncImpl : public QueueSync {
public:
    explicit QueueSyncImpl(double tolerance) : tolerance(tolerance) {}

    void addQueue(const py::object &device, const std::string &name, std::int32_t size, bool isScript) override {
        open(device, isScript ? scriptQueues : frameQueues, name, size);
    }

    void addFeatureQueue(const py::object &device, const std::string &name, std::int32_t size) override {
        open(device, featureQueues, name, size);
    }

    bool poll() override {
        bool taken = false;
        for (auto &[name, record] : frameQueues) taken = takeFrameMessage(name, record) || taken;
        for (auto &[name, record] : scriptQueues) takeFrameMessage(name, record);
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

private:
    static void open(const py::object &device, std::map<std::string, QueueRecord> &queues, const std::string &name,
        std::int32_t size) {
        if (queues.count(name)) return;
        py::object queue = device.attr("getOutputQueue")("kelvaro_" + name, size, false);
        queues[name] = QueueRecord{true, std::move(queue)};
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
        if (!accept(message)) return py::object();
        return message;
    }

    bool takeFrameMessage(const std::string &name, QueueRecord &record) {
        py::object message = takeMessage(pending.frames.count(name) > 0, record);
        if (!message) return false;
        pending.frames.emplace(name, FrameMessage{true, std::move(message)});
        return true;
    }

    bool takeFeatureMessage(const std::string &name, QueueRecord &record) {
        py::object message = takeMessage(pending.features.count(name) > 0, record);
        if (!message) return false;
        py::object tracked = message.attr("trackedFeatures");
        pending.features.emplace(name, FeatureMessage{true, std::move(message), std::move(tracked)});
        return true;
    }

    bool accept(const py::object &message) {
        const double t = message.attr("getTimestampDevice")().attr("total_seconds")().cast<double>();
        return acceptMessage(sequenceNumber(message), t);
    }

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
        if (d < -tolerance) return false;
        if (d > tolerance) startGroup(n, t);
        return true;
    }

    void startGroup(std::int64_t n, double t) {
        pending.sequenceNumber = n;
        pending.time = t;
        pending.hasTime = t != -1;
        pending.frames.clear();
        pending.features.clear();
    }

    const double tolerance;
    std::map<std::string, QueueRecord> frameQueues;
    std::map<std::string, QueueRecord> scriptQueues;
    std::map<std::string, QueueRecord> featureQueues;
    MessageGroup pending;
};

} // namespace

std::unique_ptr<QueueSync> createQueueSync(double tolerance) {
    return std::make_unique<QueueSyncImpl>(tolerance);
}

} // namespace internal
} // namespace daiPlugin
} // namespace kelvaro
