#ifndef KELVARO_RECONSTRUCTION_PNG_WRITER_HPP
#define KELVARO_RECONSTRUCTION_PNG_WRITER_HPP

#include <string>

#include <opencv2/core.hpp>

namespace kelvaro {
namespace reconstruction {

// Writes an image as a PNG file: 8-bit grey, 16-bit grey (big-endian samples
// as PNG requires), BGR as RGB and BGRA as RGBA. Throws std::runtime_error
// "Kelvaro error: unsupported image type" for any other type and
// "Kelvaro error: Failed to save image <path>." when encoding or writing fails.
void writePng(const cv::Mat &image, const std::string &path);
// The same, writing the bytes to `file` (a staging name) while errors name
// `path`.
void writePng(const cv::Mat &image, const std::string &file, const std::string &path);

} // namespace reconstruction
} // namespace kelvaro

#endif
