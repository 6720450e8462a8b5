#ifndef KELVARO_UTIL_SHA256_HPP
#define KELVARO_UTIL_SHA256_HPP

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelvaro {
namespace util {

// SHA-256 (FIPS 180-4) of a byte string; the digest bytes are in the standard
// (big-endian word) order.
std::array<std::uint8_t, 32> sha256(const void *data, std::size_t size);

} // namespace util
} // namespace kelvaro

#endif
