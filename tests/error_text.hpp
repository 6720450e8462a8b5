#ifndef KELVARO_TESTS_ERROR_TEXT_HPP
#define KELVARO_TESTS_ERROR_TEXT_HPP

#include <exception>
#include <functional>
#include <string>

namespace kelvaro {
namespace test {

// The text of the exception of type E thrown by f, or a marker when f returned
// or threw another kind of exception, so that a comparison with the expected
// text fails and shows what happened instead.
template <typename E = std::exception> std::string errorText(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::exception &e) {
        if (dynamic_cast<const E *>(&e) != nullptr) return e.what();
        return std::string("<other exception> ") + e.what();
    }
    return "<no exception>";
}

} // namespace test
} // namespace kelvaro

#endif
