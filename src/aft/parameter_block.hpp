#ifndef KELVARO_AFT_PARAMETER_BLOCK_HPP
#define KELVARO_AFT_PARAMETER_BLOCK_HPP

#include <cstdint>

namespace kelvaro {
namespace aft {

// The own problem's entry for one parameter block.
struct ParameterBlockRecord {
    int32_t parameterOffset = 0;
    int32_t tangentOffset = 0;
    int32_t parameterSize = 0;
    int32_t tangentSize = 0;
    // Global-to-local Jacobian, column-major, at most 4 x 4 (4 x 3 for an
    // orientation, refreshed before each full evaluation).
    double tangentJacobian[16] = {};
    int64_t tangentJacobianRows = 0;
    int64_t tangentJacobianCols = 0;
    bool isQuaternion = false;
    // Non-null exactly for constant blocks.
    const double *heldValues = nullptr;
};

// Per-evaluation view of one block.
struct BlockReference {
    const double *values = nullptr;
    const ParameterBlockRecord *record = nullptr;
    bool constant = false;
};

inline BlockReference makeBlockReference(const ParameterBlockRecord *record, const double *parameters) {
    BlockReference reference;
    reference.record = record;
    reference.constant = record->heldValues != nullptr;
    reference.values = reference.constant ? record->heldValues : parameters + record->parameterOffset;
    return reference;
}

} // namespace aft
} // namespace kelvaro

#endif
