#ifndef KELVARO_API_OUTPUT_PROCESSOR_HPP
#define KELVARO_API_OUTPUT_PROCESSOR_HPP

// Between the producers of outputs (output conversion, mapper) and the user:
// calls the user's callbacks on delivery threads of its own (or directly on
// the producing thread) or keeps VIO outputs in a bounded queue the user
// polls.

#include <functional>
#include <memory>

namespace kelvaro {

class VioOutput;
namespace mapping {
struct MapperOutput;
}
namespace odometry {
struct Parameters;
}

namespace api {

// Built by the mapper for each mapper output while a mapper callback exists.
// Destroying the task runs its completion (once, on the destroying thread:
// after the callback returned, or when the output is dropped), then releases
// the output.
struct MapperOutputTask {
    MapperOutputTask() = default;
    MapperOutputTask(const MapperOutputTask &) = delete;
    MapperOutputTask &operator=(const MapperOutputTask &) = delete;
    ~MapperOutputTask();

    std::shared_ptr<const mapping::MapperOutput> output;
    std::function<void()> completion; // may be empty
};

using VioOutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
using MapperOutputCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;

struct OutputProcessorSettings {
    int vioQueueSize = 30;     // capacity of the VIO queue
    int mapperQueueSize = 4;   // capacity of the mapper queue
    bool dropOldest = true;    // full queue: overwrite the oldest (true) or wait for room (false)
    bool twoThreads = false;   // separate "vioOutput" and "mapperOutput" threads instead of one "allOutput"
    bool useThreads = true;    // false: callbacks run on the producing thread
    bool pollVioOutputs = false; // VIO outputs are read with hasOutput/getOutput/waitForOutput
    // False when the VIO outputs are made on the caller's thread (no VIO
    // thread): a full polled queue then grows instead of waiting.
    bool producerMayWait = true;
};

// The output settings of a parameter record; throws naming a queue size
// outside 1 to 100000.
OutputProcessorSettings outputProcessorSettings(const odometry::Parameters &parameters);

class OutputProcessor {
public:
    // Stops both queues (queued entries are released undelivered; a blocked
    // waitForOutput fails) and joins the delivery threads.
    virtual ~OutputProcessor();
    virtual void addMapperOutput(std::shared_ptr<MapperOutputTask> task) = 0;
    virtual void addVioOutput(std::shared_ptr<const VioOutput> output) = 0;
    // Only before the first output; not while polling.
    virtual void setOutputCallback(VioOutputCallback callback) = 0;
    // Only before the first output.
    virtual void setMapperCallback(MapperOutputCallback callback) = 0;
    virtual bool hasMapperCallback() const = 0;
    // True when waitForOutput would return at once (an entry, or stopped).
    virtual bool hasOutput() = 0;
    // The oldest queued output; empty when none. Never blocks.
    virtual std::shared_ptr<const VioOutput> getOutput() = 0;
    // Blocks until an output is queued. Throws "Kelvaro error: terminated
    // during waitForOutput (not safe)" once the processor is stopped.
    virtual std::shared_ptr<const VioOutput> waitForOutput() = 0;
    // Ends delivery for good: later outputs are released undelivered, a
    // producer waiting for room returns at once, a blocked waitForOutput
    // fails as above, and the delivery threads end after the callback they
    // are in. Any thread; repeated calls do nothing.
    virtual void stop() = 0;
    // The owner's teardown, in two steps around stopping the producers.
    // Before: a polled queue stops as in `stop` (nobody will read it, and a
    // producer waiting for room would wait forever); delivery threads keep
    // delivering, so a producer waiting for room behind them gets it.
    virtual void beginShutdown() = 0;
    // After: every queued output is delivered, then the threads end.
    virtual void finish() = 0;
};

// Whether the calling thread is inside a mapper callback that the output
// processor calls inline, without delivery threads: inside the SLAM step.
bool deliversMapperOutputInline();

// Starts the delivery threads that the settings ask for.
std::unique_ptr<OutputProcessor> createOutputProcessor(const OutputProcessorSettings &settings);

} // namespace api
} // namespace kelvaro

#endif
