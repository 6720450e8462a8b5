// The Vio handed to users: forwards every call to the implementation and
// makes destroying the Vio from one of its own callbacks safe. Such a call
// runs on a thread the Vio would have to join (or inside one of its input
// calls), so the shutdown is handed to a thread of its own and completes
// once the callback has returned.

#include "api/vio_handle.hpp"

#include <utility>

#include "api/output_processor.hpp"
#include "util/error.hpp"
#include "util/thread_setup.hpp"

namespace kelvaro {
namespace api {
namespace {

// The Vio whose callback the calling thread is running, if any.
thread_local const InternalAPI *callbackOwner = nullptr;

// Marks the calling thread for the length of one callback; nests.
class CallbackMark {
public:
    // Remembers the earlier owner instead of assuming none. If a callback of one Vio leads to a
    // callback of another on the same thread, the mark names the second until that returns, then
    // the first again.
    explicit CallbackMark(const InternalAPI *owner) : previous(callbackOwner) { callbackOwner = owner; }
    // Runs on an exception too, so a throwing callback does not leave its thread marked.
    ~CallbackMark() { callbackOwner = previous; }
    // A copy would put the previous owner back a second time, possibly in the middle of another
    // callback.
    CallbackMark(const CallbackMark &) = delete;
    CallbackMark &operator=(const CallbackMark &) = delete;

private:
    const InternalAPI *const previous;
};

// Wraps a callback so that its thread carries the owner's mark while it runs. The owner is a bare
// address that is stored and compared but not followed here, so the wrapper does not depend on the
// handle still being alive.
template <typename Callback>
Callback marked(const InternalAPI *owner, Callback callback) {
    // An empty callback must stay empty: wrapped, it would pass a test for being set and then
    // throw std::bad_function_call when called.
    if (!callback) return callback;
    return [owner, callback](auto &&...arguments) {
        const CallbackMark mark(owner);
        // The result is dropped, so this fits callbacks that return void. Arguments are forwarded
        // with their value category, so references reach the user's callback as references.
        callback(std::forward<decltype(arguments)>(arguments)...);
    };
}

// Does for a user's front end what marked() does for a function: each method sets the mark and
// then calls the real object, so destroying the Vio from within front end code is recognised as
// well.
class MarkedFrontend : public Frontend {
public:
    MarkedFrontend(const InternalAPI *owner, std::unique_ptr<Frontend> frontend)
        : owner(owner), frontend(std::move(frontend)) {}

    void configure(const std::string &configurationYaml) override {
        const CallbackMark mark(owner);
        frontend->configure(configurationYaml);
    }
    void detect(int width, int height, std::uint8_t *pixels, std::vector<Point> &points) override {
        const CallbackMark mark(owner);
        frontend->detect(width, height, pixels, points);
    }
    // The output vectors are passed on by reference, so the wrapped front end fills the caller's
    // own.
    void track(int width, int height, const std::uint8_t *previousPixels, const std::uint8_t *currentPixels,
        const std::vector<Point> &previousPoints, std::vector<Point> &points, std::vector<bool> &tracked,
        bool useGuess) override {
        const CallbackMark mark(owner);
        frontend->track(width, height, previousPixels, currentPixels, previousPoints, points, tracked, useGuess);
    }

private:
    // Only an address for the mark; it is not used to call the handle.
    const InternalAPI *const owner;
    const std::unique_ptr<Frontend> frontend;
};

// Destroys the implementation where its last reference goes, unless that
// is a thread running one of the Vio's callbacks (the handle destroyed
// there, or a call from there outliving the handle): then it finishes
// shutting down on a thread of its own once the callback has returned.
void destroyOutsideCallbacks(const InternalAPI *owner, InternalAPI *vio) {
    // Compares with the handle's address, because that is what the marks hold, not the
    // implementation's. On a thread outside any callback the mark is null and the delete happens
    // here. In a callback of another Vio the addresses differ, so it happens here as well.
    if (callbackOwner != owner) {
        delete vio; // shuts down here, joining its threads
        return;
    }
    // The last reference is gone by now, so the bare pointer has a single owner: the function that
    // deletes it on the new thread.
    util::shutDownOnOwnThread([vio] { delete vio; }, "Vio");
}

// Shares ownership of the implementation with the calls in progress. Each method fetches a
// reference through kept() or input() and forwards its arguments. The choice between the two
// decides whether the call is allowed from a mapper callback that runs inside the SLAM step, so a
// new method has to pick deliberately.
class VioHandle : public InternalAPI {
public:
    // Starts without an implementation; attach() must come before any forwarded call, since kept()
    // and input() return impl unchecked.
    VioHandle() = default;

    // Takes over the implementation and ties its destruction to destroyOutsideCallbacks().
    void attach(std::unique_ptr<InternalAPI> made) {
        // Captured by value as a plain address, because the deleter can run after the handle is
        // gone, when a call in progress held the last reference.
        const InternalAPI *owner = this;
        impl = std::shared_ptr<InternalAPI>(
            made.release(), [owner](InternalAPI *vio) { destroyOutsideCallbacks(owner, vio); });
    }

    // This callback arrives after creation, so it is marked here; those known at creation are
    // marked in createVioHandle().
    void setOutputCallback(const std::function<void(std::shared_ptr<const VioOutput>)> &callback) override {
        kept()->setOutputCallback(marked(this, callback));
    }
    void setFrameSetCallback(const FrameSetCallback &callback) override {
        kept()->setFrameSetCallback(marked(this, callback));
    }

    // In this and the following one-line calls the returned shared_ptr is a temporary that lives
    // to the end of the full expression, so the implementation stays alive until the forwarded
    // call has returned. The string must repeat the method's name, as it ends up in the error
    // message.
    void addAcc(double time, const Vector3d &acceleration) override { input("addAcc")->addAcc(time, acceleration); }
    void addGyro(double time, const Vector3d &angularVelocity) override { input("addGyro")->addGyro(time, angularVelocity); }
    void addBarometer(double time, double pressureHectopascals, double temperatureKelvins) override { input("addBarometer")->addBarometer(time, pressureHectopascals, temperatureKelvins); }
    void addMagnetometer(double time, const Vector3d &field) override { input("addMagnetometer")->addMagnetometer(time, field); }
    void addWorldMagneticField(double time, const Vector3d &field) override { input("addWorldMagneticField")->addWorldMagneticField(time, field); }
    void addAltitude(double time, float altitude) override { input("addAltitude")->addAltitude(time, altitude); }
    void addHeading(double time, float heading) override { input("addHeading")->addHeading(time, heading); }
    // Both overloads give the same name in the error; the argument list picks the matching
    // overload of the implementation.
    void addGnss(double time, const WgsCoordinates &coordinates, const Quaternion &orientation, const Covariance3 &positionCovariance, double orientationVariance) override { input("addGnss")->addGnss(time, coordinates, orientation, positionCovariance, orientationVariance); }
    void addGnss(double time, const WgsCoordinates &coordinates, const Covariance3 &positionCovariance) override { input("addGnss")->addGnss(time, coordinates, positionCovariance); }
    void addGlobalPose(const InputGlobalPose &pose) override { input("addGlobalPose")->addGlobalPose(pose); }
    void addFrameCameraRaysTo3D(double time, const std::vector<CameraRayTo3DMatch> &matches, int cameraIndex) override { input("addFrameCameraRaysTo3D")->addFrameCameraRaysTo3D(time, matches, cameraIndex); }
    void addFrameCameraRaysToWgs(double time, const std::vector<CameraRayToWgsMatch> &matches, int cameraIndex) override { input("addFrameCameraRaysToWgs")->addFrameCameraRaysToWgs(time, matches, cameraIndex); }
    // Pixel and feature pointers go through as they are: the handle neither copies nor checks
    // them, so the implementation's rules for them apply to the caller.
    void addFrameMonoFeaturesWithImage(double time, int width, int height, const MonocularFeature *features, std::size_t featureCount, std::uint8_t *pixels, ColorFormat colorFormat, int tag) override { input("addFrameMonoFeaturesWithImage")->addFrameMonoFeaturesWithImage(time, width, height, features, featureCount, pixels, colorFormat, tag); }
    void addFrameMonoFeatures(double time, int width, int height, const MonocularFeature *features, std::size_t featureCount, int tag) override { input("addFrameMonoFeatures")->addFrameMonoFeatures(time, width, height, features, featureCount, tag); }
    void addFrameMono(double time, int width, int height, std::uint8_t *pixels, ColorFormat colorFormat, int tag) override { input("addFrameMono")->addFrameMono(time, width, height, pixels, colorFormat, tag); }
    void addFrameStereoFeaturesWithImages(double time, int width, int height, const StereoFeature *features, std::size_t featureCount, std::uint8_t *leftPixels, std::uint8_t *rightPixels, ColorFormat colorFormat, int tag) override { input("addFrameStereoFeaturesWithImages")->addFrameStereoFeaturesWithImages(time, width, height, features, featureCount, leftPixels, rightPixels, colorFormat, tag); }
    void addFrameStereoFeatures(double time, int width, int height, const StereoFeature *features, std::size_t featureCount, int tag) override { input("addFrameStereoFeatures")->addFrameStereoFeatures(time, width, height, features, featureCount, tag); }
    void addFrameStereo(double time, int width, int height, std::uint8_t *leftPixels, std::uint8_t *rightPixels, ColorFormat colorFormat, int tag) override { input("addFrameStereo")->addFrameStereo(time, width, height, leftPixels, rightPixels, colorFormat, tag); }
    void addFrameMonoFeaturesWithDepth(double time, int width, int height, const MonocularFeature *features, std::size_t featureCount, std::uint8_t *depthPixels, ColorFormat depthFormat, std::uint8_t *firstPixels, std::uint8_t *secondPixels, ColorFormat colorFormat, double depthScale, int tag) override { input("addFrameMonoFeaturesWithDepth")->addFrameMonoFeaturesWithDepth(time, width, height, features, featureCount, depthPixels, depthFormat, firstPixels, secondPixels, colorFormat, depthScale, tag); }
    void addFrameUnalignedStereoDepth(double time, int width, int height, const MonocularFeature *features, std::size_t featureCount, int depthWidth, int depthHeight, std::uint8_t *depthPixels, ColorFormat depthFormat, double depthScale, std::uint8_t *pixels, ColorFormat colorFormat, int tag) override { input("addFrameUnalignedStereoDepth")->addFrameUnalignedStereoDepth(time, width, height, features, featureCount, depthWidth, depthHeight, depthPixels, depthFormat, depthScale, pixels, colorFormat, tag); }
    // The two overloads differ in whether depth has a size of its own. Each forwards to its
    // counterpart, so the implementation sees which one the caller used.
    void addFrameRGBD(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight, std::uint8_t *colorPixels, std::uint8_t *depthPixels, ColorFormat colorFormat, ColorFormat depthFormat, double depthScale, int tag) override { input("addFrameRGBD")->addFrameRGBD(time, colorWidth, colorHeight, depthWidth, depthHeight, colorPixels, depthPixels, colorFormat, depthFormat, depthScale, tag); }
    void addFrameRGBD(double time, int width, int height, std::uint8_t *colorPixels, std::uint8_t *depthPixels, ColorFormat colorFormat, ColorFormat depthFormat, double depthScale, int tag) override { input("addFrameRGBD")->addFrameRGBD(time, width, height, colorPixels, depthPixels, colorFormat, depthFormat, depthScale, tag); }
    void addFrameRGBDUnaligned(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight, std::uint8_t *colorPixels, std::uint8_t *depthPixels, ColorFormat colorFormat, ColorFormat depthFormat, double depthScale, int tag) override { input("addFrameRGBDUnaligned")->addFrameRGBDUnaligned(time, colorWidth, colorHeight, depthWidth, depthHeight, colorPixels, depthPixels, colorFormat, depthFormat, depthScale, tag); }
    void addFrameSet(const InputFrameSet *frameSet) override { input("addFrameSet")->addFrameSet(frameSet); }
    void addTrigger(double time, int tag) override { input("addTrigger")->addTrigger(time, tag); }
    void addAbsolutePose(const Pose &pose, const Covariance3 &positionCovariance, double orientationVariance) override { input("addAbsolutePose")->addAbsolutePose(pose, positionCovariance, orientationVariance); }
    void addVelocity(double time, const Vector3d &velocity, const Covariance3 &covariance) override { input("addVelocity")->addVelocity(time, velocity, covariance); }
    void addSpeed(double time, double speed, double variance) override { input("addSpeed")->addSpeed(time, speed, variance); }
    // Goes through kept(), so it also works from a mapper callback inside the SLAM step, as do the
    // other calls that neither feed sensor input nor wait.
    std::shared_ptr<const Bitmap> getVisualization(const std::string &type) override { return kept()->getVisualization(type); }
    void addJsonString(const std::string &json) override { kept()->addJsonString(json); }
    bool hasOutput() override { return kept()->hasOutput(); }
    std::shared_ptr<const VioOutput> getOutput() override { return kept()->getOutput(); }
    // Adds no input but blocks for an output, so it takes the guarded way: inside the SLAM step it
    // could wait for processing that cannot go on until the callback returns.
    std::shared_ptr<const VioOutput> waitForOutput() override { return input("waitForOutput")->waitForOutput(); }
    // Must not be guarded: a callback may need it to ask for a stop without joining.
    void stopPolling() override { kept()->stopPolling(); }
    bool outputsPolled() const override { return kept()->outputsPolled(); }
    void recordFrameWithIntrinsics(double leftTime, double rightTime, const recorder::Intrinsics *leftIntrinsics, const recorder::Intrinsics *rightIntrinsics, ColorFormat colorFormat, int unused, util::Bitmap *left, util::Bitmap *right) override { input("recordFrameWithIntrinsics")->recordFrameWithIntrinsics(leftTime, rightTime, leftIntrinsics, rightIntrinsics, colorFormat, unused, left, right); }
    void recordFrame(double leftTime, double rightTime, double leftFocalLength, double rightFocalLength, ColorFormat colorFormat, int unused, util::Bitmap *left, util::Bitmap *right) override { input("recordFrame")->recordFrame(leftTime, rightTime, leftFocalLength, rightFocalLength, colorFormat, unused, left, right); }
    void addLidar(const util::LidarSample &sample) override { input("addLidar")->addLidar(sample); }
    void addFrameMonoWithIntrinsics(double time, const CameraParameters &intrinsics, int width, int height, std::uint8_t *pixels, ColorFormat colorFormat, int tag) override { input("addFrameMonoWithIntrinsics")->addFrameMonoWithIntrinsics(time, intrinsics, width, height, pixels, colorFormat, tag); }
    void processFrameSetCopy(tracker::FrameSet &frameSet) override { input("processFrameSetCopy")->processFrameSetCopy(frameSet); }
    void connectDebugAPI(odometry::DebugAPI &debugApi) override { kept()->connectDebugAPI(debugApi); }
    void setVisualizationEnabled(bool enabled) override { kept()->setVisualizationEnabled(enabled); }
    void addJson(const nlohmann::json &value) override { kept()->addJson(value); }
    // The reference outlives the temporary shared_ptr of this call, so it is not kept alive by it.
    // Use it only while the handle exists.
    VisualizationHelper &getVisualizationHelper() override { return kept()->getVisualizationHelper(); }

private:
    // Held for the length of each call, so that a callback destroying the
    // Vio during an input call does not pull the implementation from under
    // that call: it is destroyed when the call returns.
    std::shared_ptr<InternalAPI> kept() const { return impl; }

    // The same for a call that adds input or waits for output. From a mapper
    // callback that runs inside the SLAM step, such a call would wait for
    // processing that waits for this very step: refused instead.
    std::shared_ptr<InternalAPI> input(const char *method) const {
        // Checked before the implementation is handed out, so a refused call has added nothing.
        // For example, addGyro() from such a callback throws with "Vio::addGyro called from the
        // mapper callback" and the rest of the text.
        if (deliversMapperOutputInline()) {
            util::throwErrorf("Vio::%s called from the mapper callback, which runs inside the SLAM step "
                              "(outputThreads: false): call it from another thread",
                method);
        }
        // Returns a copy, which adds a reference for the length of the call.
        return impl;
    }

    // Suppose an input call runs a callback on its own thread and that callback destroys the
    // handle. This reference goes, but the call's copy remains. The callback returns and clears
    // its mark, the input call returns and drops the last reference, and the deleter then finds an
    // unmarked thread and deletes on the spot.
    std::shared_ptr<InternalAPI> impl;
};

} // namespace

// Without the null test, a null `vio` would match the null mark of a thread that is in no
// callback. Pass the handle from createVioHandle(), since its address is the one stored in the
// marks.
bool runsCallbackOf(const InternalAPI *vio) { return vio != nullptr && callbackOwner == vio; }

std::unique_ptr<InternalAPI> createVioHandle(const InternalAPI::DebugParameters &debugParameters,
    std::unique_ptr<Frontend> frontend, const std::function<std::unique_ptr<InternalAPI>(
        const InternalAPI::DebugParameters &, std::unique_ptr<Frontend>)> &create) {
    // The handle's address marks its callbacks, so it exists before the
    // implementation it forwards to.
    auto handle = std::unique_ptr<VioHandle>(new VioHandle());
    // Moving the unique_ptr on return does not move the object, so this address stays valid as the
    // mark for the handle's whole life.
    const InternalAPI *owner = handle.get();
    // The caller's parameters are const; a copy takes the wrapped callbacks and leaves the other
    // fields as given.
    InternalAPI::DebugParameters marks = debugParameters;
    marks.mapperCallback = marked(owner, debugParameters.mapperCallback);
    marks.autoExposureCallback = marked(owner, debugParameters.autoExposureCallback);
    // The argument is evaluated first: the wrapper takes the front end out of the pointer, then
    // reset() stores the wrapper there. A missing front end stays null, so `create` can still tell
    // that none was given.
    if (frontend) frontend.reset(new MarkedFrontend(owner, std::move(frontend)));
    // Everything is marked before `create` runs, so a callback made during creation is covered
    // too. If `create` throws, the handle is destroyed with no implementation to shut down.
    handle->attach(create(marks, std::move(frontend)));
    return handle;
}

} // namespace api
} // namespace kelvaro
