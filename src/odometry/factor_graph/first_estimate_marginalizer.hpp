#ifndef KELVARO_SLAM_FIRST_ESTIMATE_MARGINALIZER_HPP
#define KELVARO_SLAM_FIRST_ESTIMATE_MARGINALIZER_HPP

// Marginalisation with first-estimate linearisation: a second map keeps the
// state every keyframe tied to the permanent prior had when it first joined
// a marginalisation, and each removal is marginalised there, so the prior
// is always linearised at those first estimates. The live map receives a
// copy of the resulting prior. resetFejMap takes over a prior the live map
// received from elsewhere.
//
// One thread at a time: the owner of the map.

#include <memory>

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace slam {
class Map;
struct KeyFrame;
} // namespace slam

namespace aft {
namespace mapCullingHelpers {

class FullMarginalizer {
public:
    virtual ~FullMarginalizer() = default;
    // Removes `keyFrame` from the live map, its information kept in the
    // prior; lastAdjacentId bounds the covisible keyframes that join the
    // first-estimate map. All or nothing: false, with a warning, leaves the
    // live map (links, observations, prior) and the first-estimate map as
    // they were.
    virtual bool removeKeyFrame(slam::Map &map, const slam::KeyFrame &keyFrame, int nextKeyFrameId, int lastAdjacentId) = 0;
    // Rebuilds the first-estimate map from the live map's dense prior and
    // drops from the live map what that prior already stands for.
    virtual void resetFejMap(slam::Map &map) = 0;
    // The first-estimate map, for inspection.
    virtual const slam::Map &fejMap() const = 0;
};

std::unique_ptr<FullMarginalizer> makeFullMarginalizer(const odometry::Parameters &parameters);

} // namespace mapCullingHelpers
} // namespace aft
} // namespace kelvaro

#endif
