/*
 * Formats the state variables from POS to SFT as one text, each with its means and a single
 * deviation, then the elapsed time and stationary flag.
 */
#include "odometry/ekf/ekf_implementation.hpp"

#include <cmath>
#include <sstream>

#include "util/constant_tables.hpp"

namespace kelvaro {
namespace odometry {

std::string EKFImplementation::stateString() const {
    std::ostringstream out;
    const Eigen::VectorXd d = covariance.diagonal().head(index.cam);
    for (int v = static_cast<int>(EkfVariable::POS); v <= static_cast<int>(EkfVariable::SFT); ++v) {
        const EkfVariable variable = static_cast<EkfVariable>(v);
        const int offset = index.index(variable);
        if (offset < 0) continue;
        const int length = variable == EkfVariable::ORI ? 4 : variable == EkfVariable::SFT ? 1 : 3;
        out << util::ekfVariableName(v) << " ";
        bool negative = false;
        // Only the largest variance is shown, as a deviation: 0.04, -0.01, 0.09 give the tag and
        // 0.3. It prints nan when all are negative or the first is NaN.
        double largest = d(offset);
        for (int e = 0; e < length; ++e) {
            out.precision(3);
            out << mean(offset + e) << " ";
            negative = negative || d(offset + e) < 0;
            largest = std::max(largest, d(offset + e));
        }
        if (negative) out << " [NEGATIVE VARIANCE] ";
        out.precision(2);
        out << " [";
        const double deviation = std::sqrt(largest);
        if (std::isnan(deviation)) {
            out << "nan";
        } else {
            out << deviation;
        }
        out << "], ";
        if (variable == EkfVariable::ORI) out << std::endl << " ";
    }
    // Precision now counts decimals; in the loop it counted significant digits, so 12.3456 gives
    // 12.3 there but 12.346 here.
    out << std::fixed;
    out.precision(3);
    out << "t " << elapsedTime;
    if (stationary) out << " [stat.]";
    return out.str();
}

} // namespace odometry
} // namespace kelvaro
