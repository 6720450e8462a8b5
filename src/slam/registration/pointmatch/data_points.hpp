#ifndef KELVARO_SLAM_POINTMATCH_DATA_POINTS_HPP
#define KELVARO_SLAM_POINTMATCH_DATA_POINTS_HPP

// A cloud as the registration modules see it: one column per point, feature
// rows (x, y, z, pad) and named descriptor rows ("normals",
// "observationDirections", ...), all in single precision.

#include <string>
#include <vector>

#include <Eigen/Core>

namespace kelvaro {
namespace pointmatch {

struct DataPoints {
    struct Label {
        std::string text;
        int span = 1; // rows
    };

    Eigen::MatrixXf features;
    std::vector<Label> featureLabels;
    Eigen::MatrixXf descriptors;
    std::vector<Label> descriptorLabels;

    // An empty cloud: no rows, labels or points.
    DataPoints() = default;
    // Rows x, y, z, pad (pad = 1) and a three-row "normals" descriptor of zeros.
    static DataPoints withPositions(const Eigen::Matrix3Xf &positions);

    int size() const { return static_cast<int>(features.cols()); }
    bool hasDescriptor(const std::string &name) const;
    // First row of a descriptor; -1 when absent.
    int descriptorRow(const std::string &name) const;
    // The rows of a descriptor; throws std::runtime_error when absent.
    Eigen::Block<Eigen::MatrixXf> descriptor(const std::string &name);
    Eigen::Block<const Eigen::MatrixXf> descriptor(const std::string &name) const;
    // Adds the descriptor, or overwrites it when present with the same span.
    void setDescriptor(const std::string &name, const Eigen::MatrixXf &rows);
    // Positions (the first three feature rows).
    Eigen::Block<const Eigen::MatrixXf> positions() const { return features.topRows(3); }
    // Appends the other cloud's points; both need the same feature rows, and
    // only the descriptors both carry are kept.
    void concatenate(const DataPoints &other);
    // Keeps the listed columns, in the listed order.
    void keepColumns(const std::vector<int> &columns);
};

} // namespace pointmatch
} // namespace kelvaro

#endif
