#ifndef KELVARO_UTIL_LIDAR_SAMPLE_HPP
#define KELVARO_UTIL_LIDAR_SAMPLE_HPP

#include <cstdint>
#include <vector>

namespace kelvaro {
namespace util {

// One lidar scan as it is handed through the odometry by shared pointer.
struct LidarSample {
    struct Point {
        float x = 0;
        float y = 0;
        float z = 0;
        double time = 0;
        float reflectivity = 0;
        float intensity = 0;
        std::uint8_t valid = 0;
    };

    std::int32_t model = 0;
    double time = 0; // seconds
    std::vector<Point> points;
};

} // namespace util
} // namespace kelvaro

#endif
