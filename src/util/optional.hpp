#ifndef KELVARO_UTIL_OPTIONAL_HPP
#define KELVARO_UTIL_OPTIONAL_HPP

namespace kelvaro {

// A value with a present flag; the value is meaningless while absent.
template <typename T>
struct Optional {
    bool present = false;
    T value{};

    void set(const T &v) {
        value = v;
        present = true;
    }
    void clear() {
        present = false;
        value = T{};
    }
};

} // namespace kelvaro

#endif
