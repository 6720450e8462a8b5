/*
 * Hashes a whole in-memory buffer in one call. Full 64-byte blocks are compressed straight from
 * the caller's memory, then the remainder is copied to a local buffer, padded and compressed as
 * one or two more blocks. The eight-word state is the only thing carried from block to block, so
 * blocks must be taken in order, and it is written out as the digest at the end.
 */
#include "util/sha256.hpp"

#include <cstring>

namespace kelvaro {
namespace util {
namespace {

// Round constants: the first 32 bits of the fractional parts of the cube
// roots of the first 64 primes.
constexpr std::uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Initial hash value: the first 32 bits of the fractional parts of the square
// roots of the first 8 primes.
constexpr std::uint32_t INITIAL_HASH[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must lie in 1 to 31: with 0 the left shift would be by the full 32 bits, which is undefined.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One application of the compression function to a 64-byte block
// (FIPS 180-4, section 6.2.2).
void compress(std::uint32_t state[8], const std::uint8_t *block) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) {
        // Assembling each word from single bytes gives the same big-endian value on any host and
        // needs no alignment of the block.
        w[t] = (std::uint32_t(block[4 * t]) << 24) | (std::uint32_t(block[4 * t + 1]) << 16) |
               (std::uint32_t(block[4 * t + 2]) << 8) | std::uint32_t(block[4 * t + 3]);
    }
    // Each new word depends only on words at least two places back, so one forward pass fills the
    // schedule.
    for (int t = 16; t < 64; ++t) {
        const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
        const std::uint32_t bigSigma1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const std::uint32_t choose = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + bigSigma1 + choose + ROUND_CONSTANTS[t] + w[t];
        const std::uint32_t bigSigma0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = bigSigma0 + majority;
        // The order matters: each variable takes its neighbour's old value before that neighbour
        // is overwritten, and e needs d before d becomes c.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the incoming state, not replacing it, chains this block to the earlier ones.
    // Unsigned wrap-around gives the required sum modulo 2^32.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

} // namespace

std::array<std::uint8_t, 32> sha256(const void *data, std::size_t size) {
    std::uint32_t state[8];
    std::memcpy(state, INITIAL_HASH, sizeof(state));

    const auto *bytes = static_cast<const std::uint8_t *>(data);
    std::size_t offset = 0;
    // offset never exceeds size, so the unsigned subtraction cannot wrap. An input under 64 bytes
    // skips the loop.
    for (; size - offset >= 64; offset += 64) compress(state, bytes + offset);

    // Padding (section 5.1.1): a 1 bit, zeros, then the message length in bits
    // as a big-endian 64-bit number, filling one or two final blocks.
    std::uint8_t tail[128] = {};
    const std::size_t rest = size - offset;
    // The guard keeps a null data pointer with size 0 away from memcpy, which does not allow null
    // even for zero bytes.
    if (rest > 0) std::memcpy(tail, bytes + offset, rest);
    tail[rest] = 0x80;
    // The marker byte and the 8 length bytes must fit after the rest: 55 left over gives exactly
    // 64, while 56 gives 65 and needs a second block.
    const std::size_t tailSize = rest + 1 + 8 <= 64 ? 64 : 128;
    const std::uint64_t bitLength = static_cast<std::uint64_t>(size) * 8u;
    for (int i = 0; i < 8; ++i) {
        // Fills backwards from the last byte, lowest byte first: a 3-byte message has 24 bits, so
        // tail[63] is 0x18 and the other length bytes are 0.
        tail[tailSize - 1 - i] = static_cast<std::uint8_t>(bitLength >> (8 * i));
    }
    for (std::size_t block = 0; block < tailSize; block += 64) compress(state, tail + block);

    std::array<std::uint8_t, 32> digest;
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = static_cast<std::uint8_t>(state[i] >> 24);
        digest[4 * i + 1] = static_cast<std::uint8_t>(state[i] >> 16);
        digest[4 * i + 2] = static_cast<std::uint8_t>(state[i] >> 8);
        digest[4 * i + 3] = static_cast<std::uint8_t>(state[i]);
    }
    return digest;
}

} // namespace util
} // namespace kelvaro
