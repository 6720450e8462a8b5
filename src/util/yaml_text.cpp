/*
 * Reads text byte by byte to decide whether it can stand in YAML unquoted, and builds the quoted
 * form for text that cannot. The check and the quoting share one helper that measures UTF-8 line
 * breaks and one test for control bytes, so both see the same characters as dangerous. The
 * functions keep no state between calls.
 */
#include "util/yaml_text.hpp"

#include <cctype>

namespace kelvaro {
namespace util {
namespace {

// Byte length of the non-ASCII YAML line break starting at `i`, or 0.
std::size_t unicodeBreakAt(const std::string &text, std::size_t i) {
    // Past the end this yields 0, which matches none of the bytes tested, so a sequence cut off by
    // the end of the text counts as no break.
    const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    if (byte(i) == 0xc2 && byte(i + 1) == 0x85) return 2;                                       // NEL
    if (byte(i) == 0xe2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xa8 || byte(i + 2) == 0xa9)) return 3; // LS, PS
    return 0;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

} // namespace

bool hasYamlLineBreak(const std::string &text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n' || unicodeBreakAt(text, i) > 0) return true;
    }
    return false;
}

bool hasControlCharacter(const std::string &text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (isControl(c)) return true;
        // U+0080 to U+009F are c2 80 to c2 9f in UTF-8; c2 a0 already lies above that range and
        // passes.
        if (c == 0xc2 && i + 1 < text.size()) {
            const unsigned char next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

bool isIdentifier(const std::string &text) {
    if (text.empty() || std::isdigit(static_cast<unsigned char>(text.front()))) return false;
    for (const unsigned char c : text) {
        if (!(std::isalnum(c) || c == '_')) return false;
    }
    return true;
}

bool yamlNeedsQuotes(const std::string &text, bool inFlowList) {
    if (text.empty()) return true;
    for (const char *word : {"~", "null", "Null", "NULL"}) {
        if (text == word) return true;
    }
    if (std::isspace(static_cast<unsigned char>(text.front())) || std::isspace(static_cast<unsigned char>(text.back())))
        return true;
    // Position matters here: "a-b" passes this test, "-b" does not.
    if (std::string("-?:,[]{}#&*!|>'\"%@`").find(text.front()) != std::string::npos) return true;
    // A colon or hash inside a word, as in "a:b" or "a#b", does not ask for quotes.
    if (text.find(": ") != std::string::npos || text.find(" #") != std::string::npos || text.back() == ':') return true;
    // A byte-order mark is dropped by readers.
    if (text.compare(0, 3, "\xef\xbb\xbf") == 0) return true;
    if (hasYamlLineBreak(text)) return true;
    for (const unsigned char c : text) {
        if (isControl(c)) return true;
        if (inFlowList && (c == ',' || c == '[' || c == ']' || c == '{' || c == '}')) return true;
    }
    return false;
}

std::string yamlDoubleQuoted(const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t unicodeBreak = unicodeBreakAt(text, i);
        if (unicodeBreak > 0) {
            // Written raw, these would be folded like any line break. As
            // \u escapes: some readers turn the short form \N into the lone
            // byte 0x85 rather than its UTF-8 encoding.
            out += unicodeBreak == 2 ? "\\u0085" : (text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
            // The loop's own increment steps over the last byte, so a three-byte break adds 2
            // here.
            i += unicodeBreak - 1;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (isControl(c)) {
            // Two hex digits suffice, as control bytes end at 0x7f: a tab becomes \x09.
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

} // namespace util
} // namespace kelvaro
