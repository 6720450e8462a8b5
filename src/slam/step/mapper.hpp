#ifndef KELVARO_SLAM_MAPPER_HPP
#define KELVARO_SLAM_MAPPER_HPP

// Turns the SLAM map into the public mapping outputs: after every SLAM step
// one output with a snapshot of the map (keyframes with their frames, point
// clouds and sparse features, the map points), the ids that changed since
// the previous output and the latest dense mesh. Each output goes to the
// internal callback (the dense reconstruction), then, when the user set a
// mapper callback, to the output processor.
//
// Calling order, by the SLAM service: in a step that made a keyframe
// addKeyFrame; at the end of every step updateFromMap, setMesh and
// triggerCallback(false); at shutdown updateFromMap, triggerCallback(true)
// and waitForCallback before destroying the mapper.
//
// Threads: every operation on the SLAM step's thread, one at a time. An
// output's completion (releasing the images of the keyframes it reported)
// runs where the output processor lets go of it, usually its delivery
// thread; the mapper locks what both touch.

#include <functional>
#include <memory>

namespace kelvaro {
namespace api {
class OutputProcessor;
}
namespace mapping {
struct MapperOutput;
}
namespace reconstruction {
struct Mesh;
}
namespace tracker {
class FrameSet;
}
namespace slam {

class Map;
struct KeyFrame;

class Mapper {
public:
    using InternalCallback = std::function<void(std::shared_ptr<mapping::MapperOutput>)>;

    // The output processor must outlive the mapper. The template is a frame
    // set of the input stream: its frames' IMU-to-camera transforms place
    // the cameras relative to the primary one.
    static std::unique_ptr<Mapper> create(api::OutputProcessor &outputProcessor, InternalCallback internalCallback,
        const tracker::FrameSet &frameSetTemplate);
    // Whether the user registered a mapper callback with the processor.
    static bool hasUserCallback(const api::OutputProcessor &outputProcessor);

    // After the step created `keyFrame` (already in `map`) from `frameSet`.
    // Throws "Kelvaro error: no depth frame available" for a depth frame
    // without bitmap, storing nothing.
    virtual void addKeyFrame(const Map &map, const KeyFrame &keyFrame, const tracker::FrameSet &frameSet) = 0;
    // Takes the map's keyframe poses and removals after optimisation and
    // culling.
    virtual void updateFromMap(const Map &map) = 0;
    // The latest dense mesh; an empty pointer keeps the current one.
    virtual void setMesh(std::shared_ptr<const reconstruction::Mesh> mesh) = 0;
    // Builds and delivers one output; finalMap only for the last one.
    virtual void triggerCallback(bool finalMap) = 0;
    // Blocks until the completion of a final-map output has run.
    virtual void waitForCallback() = 0;
    // This mapper's map replaces the previous mapper's (a new map after a
    // tracking loss): every keyframe and map point id the previous one
    // reported counts as changed in the next output, since it is gone or now
    // names another keyframe or point. Before this mapper's first output.
    virtual void followMapOf(const Mapper &previous) = 0;
    virtual ~Mapper();
};

} // namespace slam
} // namespace kelvaro

#endif
