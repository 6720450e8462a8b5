#ifndef KELVARO_AFT_BLOCK_WRITERS_HPP
#define KELVARO_AFT_BLOCK_WRITERS_HPP

// Turn a kernel's R x P Jacobian block into what the optimiser's callback
// expects: nothing for constant blocks, orientation blocks mapped to their
// three update coordinates, and (reprojection kinds) the robust correction.

#include "aft/optimization_problem.hpp"
#include "aft/parameter_block.hpp"
#include "aft/robust_loss.hpp"

namespace kelvaro {
namespace aft {

namespace detail {
// M = J L with L the first P rows of the block's tangent Jacobian; returns
// the column count of M.
template <typename T, int R, int P>
int applyTangentJacobian(const ParameterBlockRecord &record, const T *jacobian, T *out) {
    const int c = static_cast<int>(record.tangentJacobianCols);
    const int ldl = static_cast<int>(record.tangentJacobianRows);
    for (int r = 0; r < R; ++r) {
        for (int k = 0; k < c; ++k) {
            T sum = 0;
            for (int m = 0; m < P; ++m) sum += jacobian[r * P + m] * T(record.tangentJacobian[k * ldl + m]);
            out[r * c + k] = sum;
        }
    }
    return c;
}
} // namespace detail

// Writer of the plain kinds. Created after beginResidual; its destructor sends
// endResidual exactly once, also while an exception unwinds.
template <typename T> class ResidualBlockWriter {
public:
    using Callback = typename OptimizationProblem<T>::ResidualBlockCallback;

    ResidualBlockWriter(const BlockView<T> &residual, Callback *callback) : residual_(residual), callback_(callback) {}
    ~ResidualBlockWriter() { callback_->endResidual(); }
    ResidualBlockWriter(const ResidualBlockWriter &) = delete;
    ResidualBlockWriter &operator=(const ResidualBlockWriter &) = delete;

    template <int R, int P> void writeBlock(const BlockReference &block, T *jacobian) {
        if (block.constant) return;
        const ParameterBlockRecord &record = *block.record;
        if (record.isQuaternion) {
            T product[R * 4];
            const int c = detail::applyTangentJacobian<T, R, P>(record, jacobian, product);
            send(product, R, c, record.tangentOffset);
        } else {
            send(jacobian, R, P, record.tangentOffset);
        }
    }

private:
    void send(T *values, int rows, int cols, int offset) {
        BlockView<T> view;
        view.values = values;
        view.rows = rows;
        view.cols = cols;
        view.offset = offset;
        callback_->addJacobianBlock(view);
    }

    BlockView<T> residual_;
    Callback *callback_;
};

// Writer of the reprojection kinds: applies the robust Jacobian correction
// with the raw residual before sending.
template <typename T, int R> class RobustResidualBlockWriter {
public:
    using Callback = typename OptimizationProblem<T>::ResidualBlockCallback;

    RobustResidualBlockWriter(Callback *callback, const RobustLossResult<T> *loss, const T *rawResidual)
        : callback_(callback), loss_(loss) {
        for (int i = 0; i < R; ++i) raw_[i] = rawResidual[i];
    }

    template <int P> void writeBlock(const BlockReference &block, T *jacobian) {
        if (block.constant) return;
        const ParameterBlockRecord &record = *block.record;
        BlockView<T> view;
        view.rows = R;
        view.offset = record.tangentOffset;
        if (record.isQuaternion) {
            T product[R * 4];
            const int c = detail::applyTangentJacobian<T, R, P>(record, jacobian, product);
            correctJacobian(*loss_, raw_, product, R, c);
            view.values = product;
            view.cols = c;
            callback_->addJacobianBlock(view);
        } else {
            correctJacobian(*loss_, raw_, jacobian, R, P);
            view.values = jacobian;
            view.cols = P;
            callback_->addJacobianBlock(view);
        }
    }

private:
    Callback *callback_;
    const RobustLossResult<T> *loss_;
    T raw_[R];
};

} // namespace aft
} // namespace kelvaro

#endif
