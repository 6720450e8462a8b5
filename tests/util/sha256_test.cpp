/*
 * Hashes fixed messages and compares the result, as lower-case hex text, with known digests. Both
 * tests walk a table of cases through hashOf, which hashes the bytes of a string and passes the
 * 32-byte digest to hex. The first table goes from the empty message to a million bytes; the
 * second moves the length across the block edges.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "util/sha256.hpp"

namespace {

std::string hex(const std::array<std::uint8_t, 32> &digest) {
    std::string out;
    // Two hex digits and the terminating null. The 02 in the format keeps a leading zero, so byte
    // 5 gives "05" and the text is 64 characters long for any digest.
    char buffer[3];
    for (std::uint8_t byte : digest) {
        std::snprintf(buffer, sizeof(buffer), "%02x", byte);
        out += buffer;
    }
    return out;
}

std::string hashOf(const std::string &text) {
    return hex(kelvaro::util::sha256(text.data(), text.size()));
}

TEST(Sha256, StandardTestVectors) {
    struct Case {
        std::string message;
        const char *digest;
    };
    const Case cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.digest, hashOf(c.message)) << "length " << c.message.size();
    }
}

// Lengths around the block size decide whether the padding needs a second
// block; each side of every boundary is checked.
TEST(Sha256, PaddingBoundaries) {
    struct Case {
        std::size_t length;
        const char *digest;
    };
    // Padding adds at least 9 bytes (one marker byte and an 8-byte length) to fill 64-byte blocks:
    // 55 + 9 = 64 fits one block, 56 + 9 = 65 needs two. Likewise 119 + 9 = 128 fills two blocks
    // and 120 needs a third.
    const Case cases[] = {
        {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.digest, hashOf(std::string(c.length, 'a'))) << "length " << c.length;
    }
}

} // namespace
