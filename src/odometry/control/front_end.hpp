#ifndef KELVARO_ODOMETRY_CONTROL_FRONT_END_HPP
#define KELVARO_ODOMETRY_CONTROL_FRONT_END_HPP

// The IMU-rate front end: dead-reckons the newest back-end output forward
// with the IMU pairs that arrived after it, so outputs can be produced at
// any requested time (triggers, frame times, every IMU sample) without
// waiting for the back end. When a newer back-end output arrives the base
// moves to it, and the correction can be faded in instead of jumping.
//
// Outputs leave in time order. A frame's output is the back end's own, so
// requests of later times wait until the back end has reported on (or
// skipped) every frame before them; a frame that arrives after an output of
// a later time has no output of its own (counted, with a warning).
//
// Inputs may come from several threads; outputs are taken with popOutput,
// which only takes the output lock.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "odometry/sync/back_end.hpp"

namespace kelvaro {
namespace odometry {

class Output;
struct Parameters;

class FrontEnd {
public:
    virtual ~FrontEnd();
    virtual void addImuSample(const ImuPair &sample) = 0;
    // A back-end output, applied once IMU data newer than it has arrived.
    virtual void addVioOutput(const Output &output) = 0;
    // Tracking was lost: stop serving requests until the next back-end
    // output and queue one copy of the last emitted output with status 3.
    virtual void resetVioOutput() = 0;
    virtual void setTimeShift(double seconds) = 0;
    // A frame time with its frame number (the output's tag).
    virtual void addFrameTime(double time, std::int32_t tag) = 0;
    // The back end has processed the frame of this time without an output
    // to deliver: later requests no longer wait for it.
    virtual void skipFrameTime(double time) = 0;
    virtual void addTrigger(double time, std::int32_t tag) = 0;
    // False when no output is waiting.
    virtual bool popOutput(Output &output) = 0;
    // IMU pairs held for propagation and replay (inspection).
    virtual std::size_t bufferedImuSamples() = 0;
};

// The parameters are copied.
std::unique_ptr<FrontEnd> createFrontEnd(const Parameters &parameters);

} // namespace odometry
} // namespace kelvaro

#endif
