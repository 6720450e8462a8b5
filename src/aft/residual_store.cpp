/*
 * Evaluates stored residuals by their place in the order of addition. An index entry gives a kind
 * and a position; the kind selects the typed array and the position selects the record, whose
 * blocks go with it to the matching evaluation overload. The dense prior is held in a single slot
 * outside those arrays, so its entry carries position 0. Evaluation is const and reads `noise` on
 * each call, so a changed weight takes effect at the next one.
 */
#include "aft/residual_store.hpp"

#include <stdexcept>

#include "aft/residual_evaluation.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace aft {

namespace {
[[noreturn]] void invalidSubscript() { throw std::out_of_range("invalid vector subscript"); }

template <typename T, typename Record>
T evaluateStored(
    const std::vector<StoredResidual<Record>> &array,
    int64_t position,
    int32_t rowOffset,
    const double *parameters,
    const slam::NoiseParameters &noise,
    ResidualCallback<T> *callback) {
    // The size is cast to signed so that a negative position fails the first test instead of
    // turning into a huge unsigned value.
    if (position < 0 || position >= static_cast<int64_t>(array.size())) invalidSubscript();
    const StoredResidual<Record> &stored = array[static_cast<size_t>(position)];
    return evaluateResidual<T, Record>(stored.record, rowOffset, parameters, stored.blocks, noise, callback);
}
} // namespace

// Call at most once between two clear() calls: a second call overwrites the single prior but still
// adds an index entry, so both entries would evaluate the newer one. The block pointers are
// copied, not owned.
void ResidualStore::setDensePrior(const slam::DensePriorRecord &prior, const std::vector<ParameterBlockRecord *> &blocks) {
    hasDensePrior = true;
    densePrior = prior;
    densePriorBlocks = blocks;
    index.push_back({ResidualKind::DensePrior, 0});
}

template <typename T>
T ResidualStore::evaluateResidualBlock(
    size_t i,
    int32_t rowOffset,
    const double *parameters,
    typename OptimizationProblem<T>::ResidualBlockCallback *callback,
    bool robust) const {
    if (i >= index.size()) invalidSubscript();
    const IndexEntry entry = index[i];
    const int64_t n = entry.position;
    // Without a threshold the reprojection kinds are plain least squares.
    slam::NoiseParameters plain;
    if (!robust) {
        plain = noise;
        // Only the threshold changes; the other weights stay as in `noise`. With |r|^2 = 4 and a
        // threshold of 1, huberLoss gives rho = (2 - 0.5) * 2 = 3 and a cost of 1.5, while the
        // plain cost is 2.
        plain.huberThreshold = 0.0f;
    }
    // Binds to the member or to the local without a copy, which is why `plain` is declared outside
    // the if.
    const slam::NoiseParameters &weights = robust ? noise : plain;
    // add() takes the kind and the record type separately, so each case must name the type that
    // was added under that kind; otherwise the position would be applied to the wrong array.
    switch (entry.kind) {
    case ResidualKind::ReprojectionError:
        return evaluateStored<T>(records<RB::ReprojectionError>(), n, rowOffset, parameters, weights, callback);
    case ResidualKind::ReprojectionErrorWithDepth:
        return evaluateStored<T>(records<RB::ReprojectionErrorWithDepth>(), n, rowOffset, parameters, weights, callback);
    case ResidualKind::PoseGraphConstraint:
        return evaluateStored<T>(records<RB::PoseGraphConstraint>(), n, rowOffset, parameters, weights, callback);
    case ResidualKind::RobustPoseGraphConstraint:
        return evaluateStored<T>(records<RB::RobustPoseGraphConstraint>(), n, rowOffset, parameters, weights, callback);
    case ResidualKind::Vector3Prior:
        return evaluateStored<T>(records<RB::Vector3Prior>(), n, rowOffset, parameters, weights, callback);
    case ResidualKind::QuaternionPrior:
        return evaluateStored<T>(records<RB::QuaternionPrior>(), n, rowOffset, parameters, weights, callback);
    case ResidualKind::PosePrior:
        return evaluateStored<T>(records<RB::PosePrior>(), n, rowOffset, parameters, weights, callback);
    case ResidualKind::AbsolutePositionPrior:
        return evaluateStored<T>(records<RB::AbsolutePositionPrior>(), n, rowOffset, parameters, weights, callback);
    case ResidualKind::ImuFactor:
        return evaluateStored<T>(records<RB::ImuFactor>(), n, rowOffset, parameters, weights, callback);
    case ResidualKind::NonLinearRecoveredImuFactor:
        return evaluateStored<T>(records<slam::RecoveredImuFactorRecord>(), n, rowOffset, parameters, weights, callback);
    case ResidualKind::VioFactor:
        return evaluateStored<T>(records<RB::VioFactor>(), n, rowOffset, parameters, weights, callback);
    case ResidualKind::VelocityAndBiasPrior:
        return evaluateStored<T>(records<RB::VelocityAndBiasPrior>(), n, rowOffset, parameters, weights, callback);
    case ResidualKind::GravityPrior:
        return evaluateStored<T>(records<RB::GravityPrior>(), n, rowOffset, parameters, weights, callback);
    case ResidualKind::GaugeFixConstraint:
        return evaluateStored<T>(records<RB::GaugeFixConstraint>(), n, rowOffset, parameters, weights, callback);
    case ResidualKind::DensePrior:
        if (!hasDensePrior || n != 0) invalidSubscript();
        // The number of blocks is known only at run time here, unlike the fixed Record::kBlocks of
        // the other kinds.
        return evaluateDensePrior<T>(
            densePrior, rowOffset, parameters, densePriorBlocks.data(), densePriorBlocks.size(), callback);
    }
    // Reached only by a kind without a case, since every case returns or throws.
    KELVARO_FAIL(85);
}

void ResidualStore::clear() {
    // Expands over the whole tuple, so an array added there is cleared without a change here.
    std::apply([](auto &...arrays) { (arrays.clear(), ...); }, arrays_);
    // Must be emptied together with the arrays, or its entries would point past their ends.
    index.clear();
    // The old prior record stays in memory; this flag is what blocks its use.
    hasDensePrior = false;
    densePriorBlocks.clear();
}

// On false, `cost` and `plainCost` keep their previous values, so the caller must test the result
// before reading them.
template <typename T>
bool ResidualStore::evaluateCostWithPlain(size_t i, const double *parameters, T &cost, T &plainCost) const {
    if (i >= index.size()) invalidSubscript();
    const IndexEntry entry = index[i];
    // Generic so that one body serves both record types; it returns true so that a case can return
    // its result directly.
    const auto reprojection = [&](const auto &array) {
        if (entry.position < 0 || entry.position >= static_cast<int64_t>(array.size())) invalidSubscript();
        const auto &stored = array[static_cast<size_t>(entry.position)];
        cost = evaluateReprojectionCosts<T>(stored.record, parameters, stored.blocks, noise, plainCost);
        return true;
    };
    switch (entry.kind) {
    case ResidualKind::ReprojectionError: return reprojection(records<RB::ReprojectionError>());
    case ResidualKind::ReprojectionErrorWithDepth: return reprojection(records<RB::ReprojectionErrorWithDepth>());
    default: return false;
    }
}

// The template bodies are in this source file, so another scalar type needs its own instantiation
// here to link.
template bool ResidualStore::evaluateCostWithPlain<float>(size_t, const double *, float &, float &) const;
template bool ResidualStore::evaluateCostWithPlain<double>(size_t, const double *, double &, double &) const;

template float ResidualStore::evaluateResidualBlock<float>(
    size_t, int32_t, const double *, OptimizationProblem<float>::ResidualBlockCallback *, bool) const;
template double ResidualStore::evaluateResidualBlock<double>(
    size_t, int32_t, const double *, OptimizationProblem<double>::ResidualBlockCallback *, bool) const;

} // namespace aft
} // namespace kelvaro
