#ifndef KELVARO_API_MATRIX_CONVERSION_HPP
#define KELVARO_API_MATRIX_CONVERSION_HPP

// Between the public row-major 4x4 arrays and Eigen matrices.

#include <Eigen/Core>

#include "kelvaro/types.hpp"

namespace kelvaro {
namespace api {

inline Eigen::Matrix4d toEigen(const Matrix4x4 &m) {
    Eigen::Matrix4d out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out(r, c) = m[r][c];
    return out;
}

inline Matrix4x4 fromEigen(const Eigen::Matrix4d &m) {
    Matrix4x4 out{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out[r][c] = m(r, c);
    return out;
}

} // namespace api
} // namespace kelvaro

#endif
