// Storage and bookkeeping of the registration clouds.

#include "slam/registration/pointmatch/data_points.hpp"

#include <stdexcept>

namespace kelvaro {
namespace pointmatch {

// Stores a cloud as a feature matrix and a descriptor matrix with one column per point, plus label
// lists that name the rows. A descriptor's position is not stored but found by adding up the spans
// of the labels before it, so label order must match row order. The methods that add, merge or
// drop data therefore update labels and matrices together and keep both matrices at the same
// column count. A cloud made from positions starts with zero normals, which setDescriptor can
// later overwrite by name.
DataPoints DataPoints::withPositions(const Eigen::Matrix3Xf &positions) {
    DataPoints cloud;
    const Eigen::Index n = positions.cols();
    cloud.features.resize(4, n);
    cloud.features.topRows(3) = positions;
    cloud.features.row(3).setOnes();
    cloud.featureLabels = {{"x", 1}, {"y", 1}, {"z", 1}, {"pad", 1}};
    cloud.descriptors = Eigen::MatrixXf::Zero(3, n);
    cloud.descriptorLabels = {{"normals", 3}};
    return cloud;
}

int DataPoints::descriptorRow(const std::string &name) const {
    int row = 0;
    for (const Label &label : descriptorLabels) {
        if (label.text == name) return row;
        // With labels "normals" (span 3) and "observationDirections" (span 3), the second one
        // starts at row 3.
        row += label.span;
    }
    return -1;
}

bool DataPoints::hasDescriptor(const std::string &name) const { return descriptorRow(name) >= 0; }

namespace {
int spanOf(const std::vector<DataPoints::Label> &labels, const std::string &name) {
    for (const DataPoints::Label &label : labels) {
        if (label.text == name) return label.span;
    }
    throw std::runtime_error("Kelvaro error: descriptor \"" + name + "\" not found in the point cloud");
}
} // namespace

// Returns a view into the matrix, not a copy: writes change the cloud, and the view is invalid
// once setDescriptor adds rows or concatenate or keepColumns replaces the matrix.
Eigen::Block<Eigen::MatrixXf> DataPoints::descriptor(const std::string &name) {
    // Looked up first because it throws for an unknown name, so the -1 from descriptorRow never
    // reaches middleRows.
    const int span = spanOf(descriptorLabels, name);
    return descriptors.middleRows(descriptorRow(name), span);
}

Eigen::Block<const Eigen::MatrixXf> DataPoints::descriptor(const std::string &name) const {
    const int span = spanOf(descriptorLabels, name);
    return descriptors.middleRows(descriptorRow(name), span);
}

void DataPoints::setDescriptor(const std::string &name, const Eigen::MatrixXf &rows) {
    if (rows.cols() != features.cols()) {
        throw std::runtime_error("Kelvaro error: descriptor \"" + name + "\" has " + std::to_string(rows.cols())
            + " columns for " + std::to_string(features.cols()) + " points");
    }
    const int row = descriptorRow(name);
    if (row >= 0 && spanOf(descriptorLabels, name) == rows.rows()) {
        descriptors.middleRows(row, rows.rows()) = rows;
        return;
    }
    if (row >= 0) {
        throw std::runtime_error("Kelvaro error: descriptor \"" + name + "\" changes its row count");
    }
    // New rows go below the existing ones and the label goes to the end of the list, so the start
    // rows of the other descriptors do not move.
    Eigen::MatrixXf grown(descriptors.rows() + rows.rows(), features.cols());
    grown.topRows(descriptors.rows()) = descriptors;
    grown.bottomRows(rows.rows()) = rows;
    descriptors.swap(grown);
    descriptorLabels.push_back({name, static_cast<int>(rows.rows())});
}

namespace {
// Order counts: the same labels in a different order are unequal, since the rows would not line
// up.
bool sameLabels(const std::vector<DataPoints::Label> &a, const std::vector<DataPoints::Label> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].text != b[i].text || a[i].span != b[i].span) return false;
    }
    return true;
}
} // namespace

void DataPoints::concatenate(const DataPoints &other) {
    if (!sameLabels(featureLabels, other.featureLabels)) {
        throw std::runtime_error("Kelvaro error: point clouds with different feature rows cannot be concatenated");
    }
    // Descriptors only one side has (observation directions of clouds whose
    // normals were estimated here) are dropped rather than left undefined.
    std::vector<Label> shared;
    for (const Label &label : descriptorLabels) {
        const int row = other.descriptorRow(label.text);
        if (row >= 0 && spanOf(other.descriptorLabels, label.text) == label.span) shared.push_back(label);
    }
    const Eigen::Index n = features.cols();
    const Eigen::Index m = other.features.cols();
    // Sized for the case that all descriptors are shared, then trimmed to the rows really filled.
    // If this cloud has normals and directions and the other only normals, 6 rows are allocated
    // and 3 remain.
    Eigen::MatrixXf merged(descriptors.rows(), n + m);
    Eigen::Index row = 0;
    for (const Label &label : shared) {
        // Reads by the old row layout, so descriptorLabels may be replaced only after this loop.
        merged.block(row, 0, label.span, n) = descriptor(label.text);
        merged.block(row, n, label.span, m) = other.descriptor(label.text);
        row += label.span;
    }
    merged.conservativeResize(row, Eigen::NoChange);
    descriptors.swap(merged);
    descriptorLabels = shared;
    features.conservativeResize(Eigen::NoChange, n + m);
    features.rightCols(m) = other.features;
}

// Indices must lie between 0 and size() - 1. An empty list leaves no points but keeps the rows and
// labels.
void DataPoints::keepColumns(const std::vector<int> &columns) {
    Eigen::MatrixXf keptFeatures(features.rows(), static_cast<Eigen::Index>(columns.size()));
    Eigen::MatrixXf keptDescriptors(descriptors.rows(), static_cast<Eigen::Index>(columns.size()));
    for (std::size_t i = 0; i < columns.size(); ++i) {
        keptFeatures.col(i) = features.col(columns[i]);
        // A matrix without descriptor rows may have no columns either, so its columns must not be
        // accessed.
        if (descriptors.rows() > 0) keptDescriptors.col(i) = descriptors.col(columns[i]);
    }
    features.swap(keptFeatures);
    descriptors.swap(keptDescriptors);
}

} // namespace pointmatch
} // namespace kelvaro
