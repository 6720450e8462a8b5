#ifndef KELVARO_SLAM_ICP_HPP
#define KELVARO_SLAM_ICP_HPP

// Point-cloud registration between keyframes. Only declared so far: the
// debug publisher receives its results by reference.

namespace kelvaro {
namespace slam {

class ICP {
public:
    struct Result;

    virtual ~ICP() = default;
};

} // namespace slam
} // namespace kelvaro

#endif
