#ifndef KELVARO_OAK_PLUGIN_SESSION_HPP
#define KELVARO_OAK_PLUGIN_SESSION_HPP

// A live session on one opened OAK device: a worker thread moves IMU
// packets, images, depth and tracked features from the device queues into a
// Vio; the caller reads the Vio's outputs through the session.
// Pipeline::startSession makes one; a device whose session has not been
// closed refuses a second.
//
// Every operation is called with the interpreter lock held (destruction
// too); waitForOutput and close release it while they wait.

#include <memory>

#include "kelvaro/camera_pose.hpp"
#include "kelvaro/pose.hpp"
#include "kelvaro/types.hpp"
#include "kelvaro/vio_output.hpp"

namespace kelvaro {
namespace daiPlugin {

// After close, the six Vio operations (hasOutput, getOutput, waitForOutput,
// addTrigger, addAbsolutePose, addGnss) fail with the wrapper error report
// "the session is closed". After a failure of the worker (or of the mapper
// callback, which stops it) they raise that failure's message instead, once
// the outputs made before it have been read.
class Session {
public:
    virtual ~Session();
    virtual bool hasOutput() = 0;
    // The oldest unread output; empty when none.
    virtual std::shared_ptr<const VioOutput> getOutput() = 0;
    // Blocks for the next output. A close on another thread ends the wait
    // with "terminated during waitForOutput (not safe)"; on the interpreter's
    // main thread a signal handler that raises (Ctrl-C) ends it with its
    // exception. Refused in a hook.
    virtual std::shared_ptr<const VioOutput> waitForOutput() = 0;
    // Always fails: the worker thread does this work.
    virtual bool work() = 0;
    virtual void addTrigger(double time, int tag) = 0;
    virtual void addAbsolutePose(
        const Pose &pose, const Matrix3x3 &positionCovariance, double orientationVariance) = 0;
    virtual void addGnss(double time, const WgsCoordinates &coordinates, const Matrix3x3 &covariance) = 0;
    // The colour camera (CAM_A) at `output`; works after close too.
    virtual CameraPose getRgbCameraPose(const VioOutput &output) = 0;
    // Stops the worker and destroys the Vio; later calls do nothing. From a
    // hook (on the worker) it returns at once: the worker stops once the
    // hook returns and then destroys the Vio itself. From the mapper
    // callback while another close is under way it returns at once too,
    // leaving the work to that close.
    virtual void close() = 0;

private:
    friend struct SessionDeleter;
    // Deletes this session now, or, on the worker, after the current hook.
    virtual void dispose() = 0;
};

} // namespace daiPlugin
} // namespace kelvaro

#endif
