#ifndef KELVARO_OAK_QUEUE_SYNC_HPP
#define KELVARO_OAK_QUEUE_SYNC_HPP

// Collects, from the device's separate output queues, one group of messages
// that belong to the same moment: matched by device time within a tolerance,
// or by sequence number when the tolerance is negative.
//
// Not thread-safe: one thread at a time (the session's constructing thread,
// then only its worker), always with the interpreter lock held, since every
// queue and message access is a DepthAI Python call. Destruction too.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace kelvaro {
namespace daiPlugin {
namespace internal {

struct FrameMessage {
    bool present = false;
    pybind11::object message;
};

struct FeatureMessage {
    bool present = false;
    pybind11::object message;
    pybind11::object trackedFeatures; // the message's `trackedFeatures` list
};

// Copies share the message objects.
struct MessageGroup {
    std::int64_t sequenceNumber = 0; // of the group (sequence matching) or of its last restart
    double time = -1;                // device time of the first message, seconds; -1 while unset
    bool hasTime = false;
    std::map<std::string, FrameMessage> frames;     // frame and script streams, by suffix
    std::map<std::string, FeatureMessage> features; // tracked-feature streams, by suffix
};

class QueueSync {
public:
    virtual ~QueueSync() = default;
    // Opens the non-blocking device queue "kelvaro_" + `name` of at most
    // `size` messages. Script streams are taken when they come but never
    // needed for a complete group: a script message waits (up to `size` of
    // them) until the group of its moment is taken, and joins it then. A name
    // already registered keeps its queue.
    // The device (a depthai.Device) is not kept.
    virtual void addQueue(const pybind11::object &device, const std::string &name, std::int32_t size,
        bool isScript) = 0;
    virtual void addFeatureQueue(const pybind11::object &device, const std::string &name, std::int32_t size) = 0;
    // Takes at most one message of every stream that has none in the pending
    // group; never waits. True when a frame or feature message was taken.
    // A gap in a frame or feature stream's sequence numbers (messages the
    // device dropped before they were read) is counted with a warning.
    virtual bool poll() = 0;
    // Every frame and feature stream has a message in the pending group.
    virtual bool isGroupComplete() = 0;
    // The pending group; the next one starts with no time.
    virtual MessageGroup takeGroup() = 0;
    // The frame and feature streams without a message in the pending group,
    // by name.
    virtual std::vector<std::string> missingStreams() const = 0;
};

// A DepthAI call that raises passes its Python exception on.
std::unique_ptr<QueueSync> createQueueSync(double tolerance);

} // namespace internal
} // namespace daiPlugin
} // namespace kelvaro

#endif
