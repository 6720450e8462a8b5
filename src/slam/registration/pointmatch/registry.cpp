// Module names of the registration layer and the text parameters they read.

#include "slam/registration/pointmatch/registry.hpp"

#include <cmath>
#include <cstdio>
#include <functional>
#include <locale>
#include <sstream>

#include "slam/registration/pointmatch/data_points_filters.hpp"
#include "slam/registration/pointmatch/error_minimizers.hpp"
#include "slam/registration/pointmatch/kdtree_matcher.hpp"
#include "slam/registration/pointmatch/outlier_filters.hpp"
#include "slam/registration/pointmatch/rigid_transformation.hpp"
#include "slam/registration/pointmatch/transformation_checkers.hpp"

namespace kelvaro {
namespace pointmatch {

// Builds registration modules from a name and a set of text parameters. Each public create
// function holds its own table of factories and hands it to the shared create template, which
// wraps the parameters in a ParameterReader, runs the factory on it and then calls finish. Reading
// a parameter takes it out of the reader's remaining entries, so what finish still finds there was
// asked for by no one and is refused. A module therefore has to read its parameters while its
// factory runs, not later.
ParameterReader::ParameterReader(std::string module, Parameters parameters)
    : module(std::move(module)), remaining(std::move(parameters)) {}

namespace {
// Accepts the text only when the whole of it is one value. As an int, "40 " is read as 40, while
// "3.5" stops at the point, leaves ".5" behind and throws; empty text and an int out of range fail
// in the extraction itself.
template <class T> T parseValue(const std::string &module, const std::string &name, const std::string &text) {
    std::istringstream stream(text);
    // The classic locale keeps "." as the decimal separator even when the host program has set
    // another global locale.
    stream.imbue(std::locale::classic());
    T value{};
    stream >> value;
    // Asking for eof rather than success covers both good endings: "40" reaches the end during the
    // extraction, "40 " when the trailing blanks are skipped.
    if (stream.fail() || !(stream >> std::ws).eof()) {
        throw InvalidElement(module + ": parameter " + name + " has the unreadable value \"" + text + "\"");
    }
    return value;
}
} // namespace

// An absent name gives the default and leaves the reader untouched. A value that is present is
// parsed, checked and then consumed.
float ParameterReader::real(const std::string &name, float defaultValue) {
    const auto found = remaining.find(name);
    if (found == remaining.end()) return defaultValue;
    // "inf" is how an unbounded distance is written.
    const float value = found->second == "inf" ? INFINITY : parseValue<float>(module, name, found->second);
    // Comparisons with NaN are false, so a NaN limit would quietly decide every test made against
    // it.
    if (std::isnan(value)) throw InvalidElement(module + ": parameter " + name + " is NaN");
    // Erasing marks the parameter as known for finish. It also means that a second read of the
    // same name on this reader returns the default, so a module should read a name once and keep
    // the value.
    remaining.erase(found);
    return value;
}

int ParameterReader::integer(const std::string &name, int defaultValue) {
    const auto found = remaining.find(name);
    if (found == remaining.end()) return defaultValue;
    const int value = parseValue<int>(module, name, found->second);
    remaining.erase(found);
    return value;
}

// Call it after the module is built, since earlier on, valid parameters would still be waiting
// here. The message names the first leftover, even when there are several.
void ParameterReader::finish() const {
    if (!remaining.empty()) throw InvalidElement(module + ": unknown parameter " + remaining.begin()->first);
}

namespace {

// Overrides nothing, so it can be instantiated just as long as Inspector has no pure virtual
// callback.
struct NullInspector : Inspector {};

// Counts registrations, iterations and time; prints them when destroyed.
class PerformanceInspector : public Inspector {
public:
    // Both switches are integers where any nonzero value means on. Both are read whatever the
    // other says, so that finish accepts either of them alone.
    explicit PerformanceInspector(ParameterReader &parameters)
        : dumpOnExit(parameters.integer("dumpPerfOnExit", 0) != 0), dumpStats(parameters.integer("dumpStats", 0) != 0) {}
    ~PerformanceInspector() override {
        // Printing needs both switches; with the defaults of 0 the counters run but nothing is
        // written.
        if (!dumpOnExit || !dumpStats) return;
        std::fprintf(stderr, "ICP performance: %ld registrations, %ld iterations, %.3f s\n", registrations, iterations,
            seconds);
    }
    void addIteration() override { ++iterations; }
    // The elapsed time has to be in seconds, as the sum is printed with that unit. The counters
    // have no lock, so calls must not overlap.
    void finishRegistration(double elapsed) override {
        ++registrations;
        seconds += elapsed;
    }

private:
    bool dumpOnExit, dumpStats;
    long registrations = 0, iterations = 0;
    double seconds = 0;
};

// One signature for make functions and lambdas alike, so that both fit in the same table.
template <class Base>
using Factory = std::function<std::shared_ptr<Base>(ParameterReader &)>;

// Shared path of the create functions; kind appears just in the error text. For
// CounterTransformationChecker with maxIterationCount "20" and an extra "foo", the factory
// consumes the first, then finish throws over "foo" and the module already built is released.
template <class Base>
std::shared_ptr<Base> create(const char *kind, const std::map<std::string, Factory<Base>> &factories,
    const std::string &name, const Parameters &parameters) {
    const auto found = factories.find(name);
    if (found == factories.end()) throw InvalidElement(std::string("unknown ") + kind + " " + name);
    // The reader takes its parameters by value, so consuming them leaves the caller's set intact.
    // The module name becomes the prefix of its error messages.
    ParameterReader reader(name, parameters);
    std::shared_ptr<Base> module = found->second(reader);
    reader.finish();
    return module;
}

} // namespace

std::shared_ptr<DataPointsFilter> createDataPointsFilter(const std::string &name, const Parameters &parameters) {
    // Built on the first call and kept from then on. A new filter becomes available by adding a
    // row here; the key is matched exactly, case included.
    static const std::map<std::string, Factory<DataPointsFilter>> factories = {
        {"OctreeGridDataPointsFilter", makeOctreeGridFilter},
        {"SurfaceNormalDataPointsFilter", makeSurfaceNormalFilter},
        {"ObservationDirectionDataPointsFilter", makeObservationDirectionFilter},
        {"OrientNormalsDataPointsFilter", makeOrientNormalsFilter},
        {"SpectralDecompositionDataPointsFilter", makeSpectralDecompositionFilter},
        {"RemovePointsWithoutNormalsDataPointsFilter",
            [](ParameterReader &) { return std::make_shared<RemovePointsWithoutNormalsDataPointsFilter>(); }},
    };
    return create("data-points filter", factories, name, parameters);
}

std::shared_ptr<Matcher> createMatcher(const std::string &name, const Parameters &parameters) {
    // With a single row, any other name ends in InvalidElement.
    static const std::map<std::string, Factory<Matcher>> factories = {{"KDTreeMatcher", makeKdTreeMatcher}};
    return create("matcher", factories, name, parameters);
}

std::shared_ptr<OutlierFilter> createOutlierFilter(const std::string &name, const Parameters &parameters) {
    static const std::map<std::string, Factory<OutlierFilter>> factories = {
        {"TrimmedDistOutlierFilter", makeTrimmedDistOutlierFilter},
        {"SurfaceNormalOutlierFilter", makeSurfaceNormalOutlierFilter},
    };
    return create("outlier filter", factories, name, parameters);
}

std::shared_ptr<ErrorMinimizer> createErrorMinimizer(const std::string &name, const Parameters &parameters) {
    static const std::map<std::string, Factory<ErrorMinimizer>> factories = {
        {"PointToPlaneWithCovErrorMinimizer", makePointToPlaneWithCovErrorMinimizer},
        {"PointToPointWithCovErrorMinimizer", makePointToPointWithCovErrorMinimizer},
    };
    return create("error minimizer", factories, name, parameters);
}

std::shared_ptr<TransformationChecker> createTransformationChecker(
    const std::string &name, const Parameters &parameters) {
    // The checkers validate their values in their constructors, so a bad setting surfaces here and
    // not in the middle of a registration.
    static const std::map<std::string, Factory<TransformationChecker>> factories = {
        {"CounterTransformationChecker", makeCounterTransformationChecker},
        {"DifferentialTransformationChecker", makeDifferentialTransformationChecker},
        {"BoundTransformationChecker", makeBoundTransformationChecker},
    };
    return create("transformation checker", factories, name, parameters);
}

std::shared_ptr<Inspector> createInspector(const std::string &name, const Parameters &parameters) {
    // These inspectors are local to this file, so lambdas take the place of make functions. The
    // one for NullInspector reads nothing, hence any parameter given to it is refused by finish.
    static const std::map<std::string, Factory<Inspector>> factories = {
        {"NullInspector", [](ParameterReader &) { return std::make_shared<NullInspector>(); }},
        {"PerformanceInspector", [](ParameterReader &p) { return std::make_shared<PerformanceInspector>(p); }},
    };
    return create("inspector", factories, name, parameters);
}

std::shared_ptr<Transformation> createTransformation(const std::string &name, const Parameters &parameters) {
    static const std::map<std::string, Factory<Transformation>> factories = {
        {"RigidTransformation", makeRigidTransformation}};
    return create("transformation", factories, name, parameters);
}

} // namespace pointmatch
} // namespace kelvaro
