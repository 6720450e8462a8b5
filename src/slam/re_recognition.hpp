#ifndef KELVARO_SLAM_RE_RECOGNITION_HPP
#define KELVARO_SLAM_RE_RECOGNITION_HPP

// Recognition of places mapped before. Only declared so far: the debug
// publisher receives its results by reference.

namespace kelvaro {
namespace slam {

class ReRecognition {
public:
    struct Result;

    virtual ~ReRecognition() = default;
};

} // namespace slam
} // namespace kelvaro

#endif
