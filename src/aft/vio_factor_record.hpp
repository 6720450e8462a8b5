#ifndef KELVARO_AFT_VIO_FACTOR_RECORD_HPP
#define KELVARO_AFT_VIO_FACTOR_RECORD_HPP

// A VIO factor between two consecutive keyframes as marginalisation makes it.
// Plain data: the map stores it in a keyframe link and copies it bytewise.

namespace kelvaro {
namespace slam {

struct VioFactorRecord {
    double relativeOrientation[4] = {0, 0, 0, 1};
    double basis[2][3] = {{1, 0, 0}, {0, 1, 0}};
    // 26 x 26, column-major.
    double weight[26 * 26] = {};
    double residualOffset[26] = {};
};

} // namespace slam
} // namespace kelvaro

#endif
