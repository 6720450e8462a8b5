/*
 * Pins down how JSON text becomes fixed-size Eigen matrices and how lidar names become integers,
 * including the full text of the errors. Malformed 3x3 inputs go through a helper that parses the
 * text, reads key `m` and hands back the exception message, so a table can compare strings. The
 * other failure tests catch std::runtime_error themselves and put FAIL() after the call, so that
 * silent success fails too. Rewording a message in the reader means updating the strings here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "util/json_matrix.hpp"

namespace {

using nlohmann::json;
using kelvaro::util::parseLidarModel;
using kelvaro::util::readJsonMatrix3d;
using kelvaro::util::readJsonMatrix4d;

// Turns the outcome into a string: input that is accepted gives "(no error)", which equals no
// expected text and so shows up as a mismatch. Only std::runtime_error is caught; the JSON
// library's own exceptions do not derive from it, so a raw library error escapes and fails the
// test.
std::string errorOf3d(const std::string &text) {
    try {
        readJsonMatrix3d(json::parse(text), "m");
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

TEST(JsonMatrix, ReadsRowsIntoRowsWithIntegersAccepted) {
    const Eigen::Matrix3d m =
        readJsonMatrix3d(json::parse(R"({"m": [[1, 2, 3], [4.5, -5, 6], [7, 8, 9e0]]})"), "m");
    // Eigen's comma initialiser fills row by row, the same order as the JSON. A transposed read
    // would put 4.5 at (0, 1) instead of (1, 0).
    Eigen::Matrix3d expected;
    expected << 1, 2, 3, 4.5, -5, 6, 7, 8, 9;
    EXPECT_EQ(expected, m);

    const Eigen::Matrix4d t = readJsonMatrix4d(
        json::parse(R"({"t": [[0,0,1,10],[1,0,0,20],[0,1,0,30],[0,0,0,1]], "x": 1})"), "t");
    EXPECT_EQ(1.0, t(0, 2));
    EXPECT_EQ(10.0, t(0, 3));
    EXPECT_EQ(30.0, t(2, 3));
    EXPECT_EQ(1.0, t(3, 3));
}

TEST(JsonMatrix, MalformedMatricesFailWithTheirTexts) {
    struct Case {
        const char *json;
        const char *error;
    };
    // The count in a message follows the JSON value's size: null counts as 0, a bare number such
    // as 7 as 1, and a flat list of nine as 9 rows, so nothing is reshaped. An object with three
    // members would pass a pure count check, hence the separate texts for objects. Row and element
    // indices start at zero.
    const Case cases[] = {
        {R"({"other": 1})", "Kelvaro error: Json has no key: m"},
        {R"([[1,2,3],[4,5,6],[7,8,9]])", "Kelvaro error: Json has no key: m"},
        {R"({"m": null})", "Kelvaro error: Expected 3 rows in matrix `m`, got 0."},
        {R"({"m": [1,2,3,4,5,6,7,8,9]})", "Kelvaro error: Expected 3 rows in matrix `m`, got 9."},
        {R"({"m": [[1,2,3],[4,5,6]]})", "Kelvaro error: Expected 3 rows in matrix `m`, got 2."},
        {R"({"m": [[1,2,3],[4,5,6,7],[7,8,9]]})",
            "Kelvaro error: Expected 3 cols in row #1 of matrix `m`, got 4."},
        {R"({"m": [[1,2,3],[4,5,6],7]})",
            "Kelvaro error: Expected 3 cols in row #2 of matrix `m`, got 1."},
        // Objects, non-numbers and overflowing literals must not be taken as matrices.
        {R"({"m": {"a": [1,2,3], "b": [4,5,6], "c": [7,8,9]}})",
            "Kelvaro error: Matrix `m` is not an array of rows."},
        {R"({"m": [[1,2,3],{"a":4,"b":5,"c":6},[7,8,9]]})",
            "Kelvaro error: Row #1 of matrix `m` is not an array of numbers."},
        {R"({"m": [[1,2,3],[4,"5",6],[7,8,9]]})",
            "Kelvaro error: Element (1, 1) of matrix `m` is not a number."},
    };
    for (const Case &c : cases) EXPECT_EQ(c.error, errorOf3d(c.json)) << c.json;
}

TEST(JsonMatrix, NonFiniteValuesFail) {
    // Parsed text cannot hold them, but values built in code can.
    const json value = {{"m", {{1, 2, 3}, {4, 5, 6}, {7, 8, std::nan("")}}}};
    try {
        readJsonMatrix3d(value, "m");
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ("Kelvaro error: Element (2, 2) of matrix `m` is not finite.", e.what());
    }
}

TEST(JsonMatrix, FourByFourChecksFourColumns) {
    try {
        readJsonMatrix4d(json::parse(R"({"T": [[1,0,0,0],[0,1,0],[0,0,1,0],[0,0,0,1]]})"), "T");
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ("Kelvaro error: Expected 4 cols in row #1 of matrix `T`, got 3.", e.what());
    }
}

// The numbers 0 to 4 are part of the contract. A change of case, a trailing space, an empty name
// or a mere prefix must throw, with the rejected name quoted unchanged.
TEST(LidarModel, ExactNamesOnly) {
    EXPECT_EQ(0, parseLidarModel("Livox MID-70"));
    EXPECT_EQ(1, parseLidarModel("Ouster OS0-64"));
    EXPECT_EQ(2, parseLidarModel("Hesai PandarXT-32"));
    EXPECT_EQ(3, parseLidarModel("RoboSense M1"));
    EXPECT_EQ(4, parseLidarModel("RoboSense M1 XYZIRT"));
    for (const char *name : {"robosense m1", "RoboSense M1 ", "", "Livox"}) {
        try {
            parseLidarModel(name);
            FAIL() << name;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string("Kelvaro error: Unknown lidar model `") + name + "`.", e.what());
        }
    }
}

} // namespace
