#ifndef KELVARO_UTIL_SAC_ESTIMATOR_HPP
#define KELVARO_UTIL_SAC_ESTIMATOR_HPP

#include <vector>

namespace kelvaro {
namespace util {
namespace sac {

// A model family that the sample-consensus loop can fit: a minimal solver on
// samples of sampleSize() data and a residual per datum.
template <typename DatumT, typename ModelT>
class Estimator {
public:
    using Datum = DatumT;
    using Model = ModelT;

    virtual ~Estimator() = default;

    virtual int sampleSize() const = 0;
    // Every model the minimal sample admits (none on a degenerate sample).
    virtual bool estimateModel(const std::vector<Datum> &sample, std::vector<Model> &models) const = 0;
    // Fit to more than a minimal sample; families without one answer false.
    virtual bool estimateModelNonminimal(const std::vector<Datum> &data, std::vector<Model> &models) const {
        return false;
    }
    // Polish a model on its inliers; the default keeps it as it is.
    virtual bool refineModel(const std::vector<Datum> &data, Model &model) const { return true; }
    virtual double error(const Datum &datum, const Model &model) const = 0;
    virtual void residuals(const std::vector<Datum> &data, const Model &model,
        std::vector<double> &out) const {
        out.resize(data.size());
        for (std::size_t i = 0; i < data.size(); ++i) out[i] = error(data[i], model);
    }
    virtual bool validModel(const Model &model) const { return true; }
};

} // namespace sac
} // namespace util
} // namespace kelvaro

#endif
