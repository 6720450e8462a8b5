#ifndef KELVARO_AFT_RESIDUAL_STORE_HPP
#define KELVARO_AFT_RESIDUAL_STORE_HPP

// Residual records of the own problem, stored by value in one array per kind
// and dispatched through an index in order of addition.

#include <cstddef>
#include <tuple>
#include <vector>

#include "aft/noise_parameters.hpp"
#include "aft/optimization_problem.hpp"
#include "aft/parameter_block.hpp"
#include "aft/problem_adapter.hpp"

namespace kelvaro {
namespace aft {

template <typename Record> struct StoredResidual {
    Record record;
    ParameterBlockRecord *blocks[Record::kBlocks] = {};
};

class ResidualStore {
public:
    using RB = slam::ProblemAdapter::ResidualBlock;

    struct IndexEntry {
        ResidualKind kind;
        int64_t position;
    };

    explicit ResidualStore(const slam::NoiseParameters &noise) : noise(noise) {}

    template <typename Record> std::vector<StoredResidual<Record>> &records() {
        return std::get<std::vector<StoredResidual<Record>>>(arrays_);
    }
    template <typename Record> const std::vector<StoredResidual<Record>> &records() const {
        return std::get<std::vector<StoredResidual<Record>>>(arrays_);
    }

    // Appends the record with its resolved blocks; returns nothing, the
    // index grows by one.
    template <typename Record>
    void add(ResidualKind kind, const Record &record, ParameterBlockRecord *const *blocks) {
        auto &array = records<Record>();
        StoredResidual<Record> stored;
        stored.record = record;
        for (int b = 0; b < Record::kBlocks; ++b) stored.blocks[b] = blocks[b];
        index.push_back({kind, static_cast<int64_t>(array.size())});
        array.push_back(stored);
    }

    void setDensePrior(const slam::DensePriorRecord &prior, const std::vector<ParameterBlockRecord *> &blocks);

    // Cost of residual block i (0-based); reports it to the callback when
    // given. Without `robust`, the reprojection kinds give 0.5 |r|^2 of their
    // weighted residual instead of their Huber cost. Throws std::out_of_range
    // "invalid vector subscript" for an i or a record position out of range.
    template <typename T>
    T evaluateResidualBlock(
        size_t i,
        int32_t rowOffset,
        const double *parameters,
        typename OptimizationProblem<T>::ResidualBlockCallback *callback,
        bool robust = true) const;

    // For the reprojection kinds (true): the cost of residual block i
    // without a callback, as evaluateResidualBlock gives it with `robust`
    // (`cost`) and without (`plainCost`), from one kernel run. False, and
    // nothing evaluated, for the other kinds.
    template <typename T> bool evaluateCostWithPlain(size_t i, const double *parameters, T &cost, T &plainCost) const;

    // Keeps the capacity of every array.
    void clear();

    slam::NoiseParameters noise;
    std::vector<IndexEntry> index;
    bool hasDensePrior = false;
    slam::DensePriorRecord densePrior;
    std::vector<ParameterBlockRecord *> densePriorBlocks;

private:
    std::tuple<
        std::vector<StoredResidual<RB::ReprojectionError>>,
        std::vector<StoredResidual<RB::ReprojectionErrorWithDepth>>,
        std::vector<StoredResidual<RB::PoseGraphConstraint>>,
        std::vector<StoredResidual<RB::RobustPoseGraphConstraint>>,
        std::vector<StoredResidual<RB::Vector3Prior>>,
        std::vector<StoredResidual<RB::QuaternionPrior>>,
        std::vector<StoredResidual<RB::PosePrior>>,
        std::vector<StoredResidual<RB::AbsolutePositionPrior>>,
        std::vector<StoredResidual<RB::ImuFactor>>,
        std::vector<StoredResidual<slam::RecoveredImuFactorRecord>>,
        std::vector<StoredResidual<RB::VioFactor>>,
        std::vector<StoredResidual<RB::VelocityAndBiasPrior>>,
        std::vector<StoredResidual<RB::GravityPrior>>,
        std::vector<StoredResidual<RB::GaugeFixConstraint>>>
        arrays_;
};

} // namespace aft
} // namespace kelvaro

#endif
