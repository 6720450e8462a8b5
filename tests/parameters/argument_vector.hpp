#ifndef KELVARO_TESTS_PARAMETERS_ARGUMENT_VECTOR_HPP
#define KELVARO_TESTS_PARAMETERS_ARGUMENT_VECTOR_HPP

#include <string>
#include <vector>

namespace kelvaro {
namespace test {

// The argument vector main() would receive for `args`: a program name, then
// the arguments. The pointers refer into `args`, which must outlive the result.
inline std::vector<const char *> argvOf(const std::vector<std::string> &args) {
    std::vector<const char *> argv{"program"};
    for (const std::string &a : args) argv.push_back(a.c_str());
    return argv;
}

} // namespace test
} // namespace kelvaro

#endif
