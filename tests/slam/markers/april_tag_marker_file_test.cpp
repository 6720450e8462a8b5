// The AprilTag marker file: what a valid file gives, every malformed entry
// refused with its message (a table of hostile files), and random damage to a
// valid file only ever loading or failing with an error.

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slam/markers/april_tag_marker_file.hpp"
#include "tests/error_text.hpp"
#include "tests/util/temp_dir.hpp"

namespace april_tag_marker_file_test {

using kelvaro::slam::AprilTagMarker;
using kelvaro::slam::loadAprilTagMarkers;
using kelvaro::test::errorText;

// The rows are listed top to bottom, with the translation in the last column. This is JSON text
// rather than a matrix object, so a case can splice it straight into a file's content. It passes
// the transform check, so a case that uses it fails only for the field it damages.
const std::string kIdentity = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";

// Pastes each argument into the object as raw JSON, with no quoting or escaping. A string value
// must therefore bring its own quotes, and a case can plant the wrong type: "\"4\"" makes the id a
// string and "null" makes it null. All four fields are always written, so the missing-field cases
// spell their objects out by hand.
std::string tag(const std::string &id, const std::string &matrix = kIdentity, const std::string &size = "0.2",
    const std::string &family = "\"tagStandard41h12\"") {
    return "{\"id\": " + id + ", \"tagToWorld\": " + matrix + ", \"size\": " + size + ", \"family\": " + family + "}";
}

// The ids 7, 3.7 and -2 are deliberately unsorted, so checking the markers by index also shows
// that the loader keeps the file's order.
TEST(AprilTagMarkerFile, ReadsTagsInFileOrder) {
    kelvaro_test::TempDir dir;
    // A quarter turn about z, 1 m up; extra fields are ignored; a fractional
    // id is truncated and a determinant of 0.9995 is within the tolerance.
    const double s = std::cbrt(0.9995);
    // std::to_string keeps six decimals, so s is written as 0.999833. Scaling all three axes by it
    // gives a determinant of 0.999833 cubed, about 0.9995, while the directions stay
    // perpendicular.
    const std::string scaled = "[[" + std::to_string(s) + ",0,0,0],[0," + std::to_string(s) + ",0,0],[0,0," +
        std::to_string(s) + ",0],[0,0,0,1]]";
    dir.write("tags.json", "[" + tag("7", "[[0,-1,0,0.5],[1,0,0,0],[0,0,1,1.0],[0,0,0,1]]", "0.25") + "," +
        tag("3.7", scaled, "true", "\"tag36h11\"") + ", " + tag("-2") + "]");
    std::vector<AprilTagMarker> markers;
    loadAprilTagMarkers(markers, dir / "tags.json");
    ASSERT_EQ(3u, markers.size());
    EXPECT_EQ(7, markers[0].id);
    EXPECT_FLOAT_EQ(0.25f, markers[0].size);
    EXPECT_EQ("tagStandard41h12", markers[0].family);
    EXPECT_TRUE(markers[0].tagToWorld.translation().isApprox(Eigen::Vector3d(0.5, 0, 1.0)));
    // The translation alone would not reveal a transposed rotation. The x axis turns into y,
    // giving (0.5, 0, 1) + (0, 1, 0) = (0.5, 1, 1), whereas a transposed matrix would give (0.5,
    // -1, 1).
    EXPECT_TRUE(markers[0].tagToWorld.transformPoint(Eigen::Vector3d::UnitX()).isApprox(Eigen::Vector3d(0.5, 1, 1)));
    // Truncated toward zero; rounding would have given 4.
    EXPECT_EQ(3, markers[1].id);
    // The JSON value true is accepted as a size and counts as 1.
    EXPECT_FLOAT_EQ(1.0f, markers[1].size);
    EXPECT_EQ("tag36h11", markers[1].family);
    EXPECT_EQ(-2, markers[2].id);

    std::vector<AprilTagMarker> none;
    // An array with no tags is a valid file to the loader, even with blanks around it. Refusing an
    // empty marker set is left to AprilTag::create.
    dir.write("empty.json", " [ ] ");
    loadAprilTagMarkers(none, dir / "empty.json");
    EXPECT_TRUE(none.empty());
}

// Comparing the whole message, not just the exception type, also pins which check answers first
// when an entry has several faults.
TEST(AprilTagMarkerFile, RefusesEveryMalformedFileWithItsReason) {
    const std::string kNotFourByFour = "AprilTag with id=2 in %s has a 'tagToWorld' that is not 4 rows of 4 numbers";
    kelvaro_test::TempDir dir;
    const std::string path = dir / "tags.json";
    struct Case {
        const char *name;
        std::string content;
        std::string error; // after "Kelvaro error: "; the path stands for "%s"
    };
    // A correct bottom row, so that the shape cases using it are wrong only in a row above.
    const std::string goodRow = "[0,0,0,1]";
    // Several values sit just past a limit. 4294967296 is 2^32, which would wrap to id 0 if
    // narrowed unchecked, and -2147483649 is one below the smallest 32-bit integer. The sheared
    // matrix still has determinant 1, so a determinant check alone would accept it; the reflection
    // has perpendicular unit axes but determinant -1. As a float, 1e300 overflows and 1e-300
    // becomes zero, yet the message prints the number as read. An entry lacking both size and
    // family must be reported for size.
    const std::vector<Case> cases{
        {"not json", "[{\"id\": 1,", "Could not parse json file: %s"},
        {"empty file", "", "Could not parse json file: %s"},
        {"top level an object", tag("1"), "AprilTag file %s does not hold an array of tags"},
        {"top level a number", "42", "AprilTag file %s does not hold an array of tags"},
        {"element not an object", "[5]", "An AprilTag in %s is missing field 'id'"},
        {"no id", "[{\"tagToWorld\": " + kIdentity + ", \"size\": 1, \"family\": \"x\"}]",
            "An AprilTag in %s is missing field 'id'"},
        {"size reported before family", "[{\"id\": 1, \"tagToWorld\": " + kIdentity + "}]",
            "An AprilTag in %s is missing field 'size'"},
        {"no family", "[{\"id\": 1, \"tagToWorld\": " + kIdentity + ", \"size\": 1}]",
            "An AprilTag in %s is missing field 'family'"},
        {"no matrix", "[{\"id\": 1, \"size\": 1, \"family\": \"x\"}]", "An AprilTag in %s is missing field 'tagToWorld'"},
        {"id a string", "[" + tag("\"4\"") + "]", "An AprilTag in %s has an 'id' that is not a number"},
        {"id null", "[" + tag("null") + "]", "An AprilTag in %s has an 'id' that is not a number"},
        {"id beyond 32 bits", "[" + tag("4294967296") + "]", "An AprilTag in %s has an 'id' outside 32 bits"},
        {"fractional id beyond 32 bits", "[" + tag("3e12") + "]", "An AprilTag in %s has an 'id' outside 32 bits"},
        {"negative id beyond 32 bits", "[" + tag("-2147483649") + "]", "An AprilTag in %s has an 'id' outside 32 bits"},
        {"second id 5", "[" + tag("5") + "," + tag("5", "[[1,0,0,1],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]",
            "AprilTag with id=5 is defined multiple times in %s"},
        {"reflection", "[" + tag("2", "[[1,0,0,0],[0,1,0,0],[0,0,-1,0],[0,0,0,1]]") + "]",
            "AprilTag with id=2 has invalid invalid tagToWorld transformation matrix!"},
        {"bottom row off by 1e-7", "[" + tag("2", "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1.0000001]]") + "]",
            "AprilTag with id=2 has invalid invalid tagToWorld transformation matrix!"},
        {"sheared", "[" + tag("2", "[[1,0.01,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]",
            "AprilTag with id=2 has invalid invalid tagToWorld transformation matrix!"},
        {"overflowing number", "[" + tag("2", "[[1,0,0,1e999],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]",
            "Could not parse json file: %s"},
        // The matrix's shape, with the file and the tag (once "x:171132").
        {"matrix row an object", "[" + tag("2", "[{\"a\":1,\"b\":0,\"c\":0,\"d\":0},[0,1,0,0],[0,0,1,0]," + goodRow + "]") + "]",
            kNotFourByFour},
        {"matrix an object", "[" + tag("2", "{\"a\":1}") + "]", kNotFourByFour},
        {"matrix entry a string", "[" + tag("2", "[[\"1\",0,0,0],[0,1,0,0],[0,0,1,0]," + goodRow + "]") + "]",
            kNotFourByFour},
        {"three rows", "[" + tag("2", "[[1,0,0,0],[0,1,0,0],[0,0,1,0]]") + "]", kNotFourByFour},
        {"short row", "[" + tag("2", "[[1,0,0],[0,1,0,0],[0,0,1,0]," + goodRow + "]") + "]", kNotFourByFour},
        {"long row", "[" + tag("2", "[[1,0,0,0,0],[0,1,0,0],[0,0,1,0]," + goodRow + "]") + "]", kNotFourByFour},
        {"size a string", "[" + tag("2", kIdentity, "\"big\"") + "]", "AprilTag with id=2 has a 'size' that is not a number"},
        {"size zero", "[" + tag("2", kIdentity, "0") + "]", "AprilTag with id=2 has an invalid size 0"},
        {"size negative", "[" + tag("2", kIdentity, "-0.2") + "]", "AprilTag with id=2 has an invalid size -0.2"},
        {"size beyond float", "[" + tag("2", kIdentity, "1e300") + "]", "AprilTag with id=2 has an invalid size 1e+300"},
        {"size below float", "[" + tag("2", kIdentity, "1e-300") + "]", "AprilTag with id=2 has an invalid size 1e-300"},
        {"family a number", "[" + tag("2", kIdentity, "0.2", "41") + "]",
            "AprilTag with id=2 has a 'family' that is not a string"},
        // Once the default family, and a valid family's name in the error.
        {"family empty", "[" + tag("2", kIdentity, "0.2", "\"\"") + "]", "AprilTag with id=2 in %s has an empty 'family'"},
        {"family with a NUL byte", "[" + tag("2", kIdentity, "0.2", "\"tag36h11\\u0000x\"") + "]",
            "AprilTag with id=2 in %s has a 'family' with a control character (byte 0)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("tags.json", c.content);
        std::string expected = "Kelvaro error: " + c.error;
        const auto at = expected.find("%s");
        // Some messages name only the tag's id and hold no placeholder, so they are compared
        // unchanged. Otherwise the two characters of "%s" give way to the path.
        if (at != std::string::npos) expected.replace(at, 2, path);
        std::vector<AprilTagMarker> markers;
        EXPECT_EQ(expected, errorText<std::runtime_error>([&] { loadAprilTagMarkers(markers, path); }));
    }
    // Shared by the remaining loads, so the final count of one also shows that the two failed
    // opens appended nothing.
    std::vector<AprilTagMarker> markers;
    // On Linux a directory can be opened for reading and fail only at the first read, so it is
    // tested separately from a missing file.
    EXPECT_EQ("Kelvaro error: Cannot open file: " + dir.path(),
        errorText<std::runtime_error>([&] { loadAprilTagMarkers(markers, dir.path()); }));
    EXPECT_EQ("Kelvaro error: Cannot open file: " + (dir / "missing.json"),
        errorText<std::runtime_error>([&] { loadAprilTagMarkers(markers, dir / "missing.json"); }));
    // The entries before the failing one stay appended.
    dir.write("tags.json", "[" + tag("1") + "," + tag("1") + "]");
    EXPECT_THROW(loadAprilTagMarkers(markers, path), std::runtime_error);
    EXPECT_EQ(1u, markers.size());
}

// Each round must end in one of two ways: a load whose markers hold usable numbers, or a
// std::runtime_error with the usual prefix. Any other exception type escapes the catch and fails
// the test.
TEST(AprilTagMarkerFile, DamagedFilesLoadOrFailWithAnError) {
    kelvaro_test::TempDir dir;
    // Includes a fractional id, a boolean size and line breaks, so the damage also lands on the
    // less common forms the loader accepts.
    const std::string valid = "[" + tag("1", "[[0,-1,0,0.5],[1,0,0,0],[0,0,1,1.0],[0,0,0,1]]") + ",\n" +
        tag("2.5", kIdentity, "true", "\"tag36h11\"") + ",\n" + tag("30") + "]";
    // The fixed seed repeats the same damage on every run with a given standard library, so a
    // failure can be reproduced.
    std::mt19937 random(11);
    int loaded = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string bytes = valid;
        const int mutations = std::uniform_int_distribution<int>(1, 3)(random);
        // A cut at position 0 leaves nothing to damage. Without the empty check, size() - 1 would
        // wrap round to a huge index.
        for (int m = 0; m < mutations && !bytes.empty(); ++m) {
            const std::size_t at = std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(random);
            switch (std::uniform_int_distribution<int>(0, 2)(random)) {
            case 0: bytes.resize(at); break;
            // Flipping one of the eight bits can also produce control characters and bytes outside
            // ASCII.
            case 1: bytes[at] = static_cast<char>(bytes[at] ^ (1 << std::uniform_int_distribution<int>(0, 7)(random))); break;
            // The literal holds exactly 20 characters, matching the modulus, so its terminating
            // NUL is never picked. These characters are ones JSON numbers and structure use, so
            // the damaged text has a better chance of getting past the parser to the field checks.
            default: bytes[at] = "0123456789-.e[]{},\":"[random() % 20]; break;
            }
        }
        dir.write("tags.json", bytes);
        std::vector<AprilTagMarker> markers;
        try {
            loadAprilTagMarkers(markers, dir / "tags.json");
            ++loaded;
            for (const AprilTagMarker &marker : markers) {
                EXPECT_TRUE(marker.size > 0 && std::isfinite(marker.size));
                EXPECT_TRUE(marker.tagToWorld.matrix().allFinite());
            }
        } catch (const std::runtime_error &e) {
            // Searching backwards from position 0 can match only at the very start, so a result of
            // 0 means the message begins with the prefix.
            EXPECT_EQ(0, std::string(e.what()).rfind("Kelvaro error: ", 0)) << e.what();
        }
    }
    // Without this, a loader that refused everything would pass, since the marker checks would
    // never run.
    EXPECT_GT(loaded, 0); // some damage leaves a valid file
}

} // namespace april_tag_marker_file_test
