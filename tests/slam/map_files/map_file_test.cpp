// The binary map file: its exact layout, round trips of a full map, the
// camera id rule, and hostile files refused with the right kind of error.

#include "slam/map_files/map_file.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error_text.hpp"
#include "map_files_fixtures.hpp"
#include "slam/map_files/map_saving.hpp"
#include "tests/util/temp_dir.hpp"

namespace kelvaro {
namespace {

using map_files_test::binaryOf;
using map_files_test::richMap;

// Little-endian fields, as the file holds them.
struct Bytes {
    std::string data;
    // Appends the value low byte first whatever the host's byte order, so 0x04030201 becomes the
    // bytes 01 02 03 04. It returns the object, as the other writers do, so that a record can be
    // chained in field order.
    Bytes &u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>(v >> (8 * i)));
        return *this;
    }
    // The conversion to unsigned keeps the two's complement bits, so a negative value such as -1
    // is written as ff ff ff ff.
    Bytes &i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    Bytes &u8(std::uint8_t v) {
        data.push_back(static_cast<char>(v));
        return *this;
    }
    // Copies the bit pattern instead of converting the number. 1.0f has the bits 0x3f800000 and is
    // written as 00 00 80 3f.
    Bytes &f32(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return u32(bits);
    }
    // The low 32-bit half goes first and u32 orders the bytes within each half, which together
    // gives one little-endian 8-byte field.
    Bytes &f64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return u32(static_cast<std::uint32_t>(bits)).u32(static_cast<std::uint32_t>(bits >> 32));
    }
    // A character count followed by every character widened to four bytes, not one. "1.53.1"
    // therefore takes 4 + 6 * 4 = 28 bytes.
    Bytes &version(const std::string &text) {
        i32(static_cast<std::int32_t>(text.size()));
        for (char c : text) i32(c);
        return *this;
    }
    // A 4x4 matrix of doubles, 128 bytes. The ones fall on indices 0, 5, 10 and 15, the multiples
    // of 5. The matrix equals its transpose, so files built with it say nothing about row or
    // column order.
    Bytes &identity() {
        for (int i = 0; i < 16; ++i) f64(i % 5 == 0 ? 1.0 : 0.0);
        return *this;
    }
};

// Reads from a fresh stream each time, so every call starts at the first byte. A plain refusal
// comes back as false, while exceptions from the reader pass through to the caller; the tests
// below tell the two apart.
bool readBytes(slam::Map &map, const std::string &bytes, bool skipVersionCheck = false) {
    std::istringstream in(bytes, std::ios::binary);
    return slam::readBinaryMap(map, in, skipVersionCheck);
}

TEST(MapFile, EmptyMapIsTheHeaderAndFiveZeroCounts) {
    auto map = slam::Map::create();
    const std::string bytes = binaryOf(*map);
    Bytes expected;
    // The zeros are, in order, the descriptor length and the counts of table entries, map points,
    // cameras and keyframes. With the 28-byte version this makes 28 + 5 * 4 = 48 bytes.
    expected.version("1.53.1").i32(0).i32(0).i32(0).i32(0).i32(0);
    ASSERT_EQ(48u, bytes.size());
    EXPECT_EQ(expected.data, bytes);

    auto loaded = slam::Map::create();
    // The target map starts with content on purpose: the zero counts checked below hold only if
    // reading replaces what the map held instead of adding to it.
    loaded->addKeyFrame(4);
    loaded->addMapPoint(2);
    EXPECT_TRUE(readBytes(*loaded, bytes));
    EXPECT_EQ(0u, loaded->keyFrameCount());
    EXPECT_EQ(0u, loaded->mapPointCount());
    EXPECT_EQ(0u, loaded->cameraCount());
}

// A version mismatch is thrown, not returned as false, and the message carries both versions. The
// same bytes then load into the same map once the check is off, so the version is the sole reason
// for the refusal.
TEST(MapFile, AnotherVersionLoadsOnlyWhenTheCheckIsSkipped) {
    Bytes file;
    file.version("1.53.0").i32(0).i32(0).i32(0).i32(0).i32(0);
    auto map = slam::Map::create();
    EXPECT_EQ("Kelvaro error: Binary map version (1.53.0) must be the same as the SDK version (1.53.1)",
        test::errorText<std::runtime_error>([&] { readBytes(*map, file.data); }));
    EXPECT_TRUE(readBytes(*map, file.data, true));
}

TEST(MapFile, FullMapLoadsBackEqualInEveryStoredField) {
    const auto original = richMap();
    // These two checks guard the fixture: a map with few points or no links would let the
    // comparison below pass without testing much.
    ASSERT_GT(original->mapPointCount(), 20u);
    ASSERT_TRUE(original->hasLink(2, 3));
    const std::string bytes = binaryOf(*original);

    auto loaded = slam::Map::create();
    ASSERT_TRUE(readBytes(*loaded, bytes));
    map_files_test::expectLoadedEqual(*original, *loaded);
    EXPECT_TRUE(loaded->hasCamera(1000000) && loaded->hasCamera(1000001) && loaded->hasCamera(1000003));

    // A second round trip changes nothing more.
    auto again = slam::Map::create();
    // The ids in the loaded map are already at a million or above and are not raised again, so the
    // second copy can be compared with the first directly.
    ASSERT_TRUE(readBytes(*again, binaryOf(*loaded)));
    map_files_test::expectLoadedEqual(*loaded, *again);
}

TEST(MapFile, WithoutPointCloudsEveryKeyFrameComesBackWithoutOne) {
    const auto original = richMap();
    auto loaded = slam::Map::create();
    ASSERT_TRUE(readBytes(*loaded, binaryOf(*original, false)));
    for (const auto &entry : loaded->keyFrames()) EXPECT_FALSE(entry.second.pointCloud) << entry.first;
    // The sizes differ only if the fixture does have clouds to leave out. Without this the loop
    // above would also pass for a map that never had any.
    EXPECT_LT(binaryOf(*original, false).size(), binaryOf(*original, true).size());
}

TEST(MapFile, CameraIdsBelowAMillionAreRaisedByAMillion) {
    struct Case {
        std::int32_t id;
        std::int32_t loadedId;
        bool warns;
    };
    // The rule depends on the id alone: 3 becomes 1000003, while 1000003 stays as it is and is not
    // raised twice. The warning concerns ids that are large yet below a million: 600000 triggers
    // it, 499999 does not.
    for (const Case &c : {Case{3, 1000003, false}, Case{1000003, 1000003, false}, Case{600000, 1600000, true},
             Case{499999, 1499999, false}}) {
        auto map = slam::Map::create();
        // The writer refuses a camera that has no model, so even this minimal map needs one.
        map->addCamera(c.id).model = slam::Camera::Model::create(0, nullptr, 0);
        map->addKeyFrame(1);
        map->addMapPoint(9);
        map->addObservation(1, 9).pixels.push_back({c.id, 0.5f, -0.25f});
        // The capture spans only the write, so the warning is expected from saving the map, not
        // from loading it. It has to end before the expectations, or their own output could be
        // swallowed.
        testing::internal::CaptureStderr();
        const std::string bytes = binaryOf(*map);
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.warns, warnings.find("Kelvaro WARN: Large camera ID detected. This is likely break in map load\n")
                               != std::string::npos)
            << c.id << ": " << warnings;
        auto loaded = slam::Map::create();
        ASSERT_TRUE(readBytes(*loaded, bytes));
        EXPECT_TRUE(loaded->hasCamera(c.loadedId)) << c.id;
        // The camera id inside the observation must be raised by the same rule as the camera
        // itself, or the pixel would refer to a camera that the loaded map does not have.
        EXPECT_EQ(c.loadedId, loaded->observation(1, 9).pixels.at(0).cameraId);
    }
}

TEST(MapFile, WriterRefusesMapsItCannotStoreFaithfully) {
    auto withoutModel = slam::Map::create();
    withoutModel->addCamera(0);
    auto badNormals = slam::Map::create();
    auto cloud = map_files_test::cloudOf(4, false, true, 0);
    // Leaves one normal fewer than there are points. The writer has to notice the mismatch itself,
    // since the format stores separate counts for points and normals.
    cloud->normals.pop_back();
    badNormals->addKeyFrame(1).pointCloud = cloud;
    auto badColors = slam::Map::create();
    // Points the variable at a new cloud, so the one already given to badNormals is left as it
    // was.
    cloud = map_files_test::cloudOf(4, true, false, 0);
    // Six bytes are two colours of three bytes each, too few for the four points.
    cloud->colors.data.resize(6);
    badColors->addKeyFrame(1).pointCloud = cloud;
    for (auto *map : {withoutModel.get(), badNormals.get(), badColors.get()}) {
        std::ostringstream out;
        // Only the start of the text is compared, because each kind of inconsistency may carry its
        // own code after the common digits.
        EXPECT_THAT(test::errorText<std::runtime_error>([&] { slam::writeBinaryMap(*map, out, true); }),
            testing::StartsWith("Kelvaro error: x:1711"));
    }
}

// A file with one keyframe built field by field, each hook able to change
// what its section holds.
struct FileParts {
    // Bytes per descriptor. It must match the payload that the table hook writes, here a single
    // u32, or every later section is read from the wrong offset.
    std::int32_t descriptorLength = 4;
    // One entry: id 1, then the four descriptor bytes 01 02 03 04.
    std::function<void(Bytes &)> table = [](Bytes &b) { b.i32(1).i32(1).u32(0x04030201); };
    // One map point with id 7 at (1, 2, 3) and a single descriptor entry. The entry names id 1
    // from the table and adds four floats, so it takes 20 bytes.
    std::function<void(Bytes &)> mapPoints = [](Bytes &b) {
        b.i32(1).i32(7).f64(1).f64(2).f64(3).i32(1).i32(1).f32(0).f32(0).f32(1).f32(0.5f);
    };
    // One camera: id 0, which loads as 1000000, an identity pose, model number 1, then a parameter
    // count of 4 and the four parameters.
    std::function<void(Bytes &)> cameras = [](Bytes &b) {
        b.i32(1).i32(0).identity().i32(1).i32(4).f64(400).f64(400).f64(320).f64(200);
    };
    // Changes only the count field. build() writes two keyframes whatever this says, so another
    // value makes the count disagree with the data.
    std::uint32_t keyFrameCount = 2;
    std::uint32_t firstId = 1;
    std::uint32_t secondId = 2;
    // The id the second keyframe names as its predecessor, with 0 for none. It has to be a
    // keyframe read earlier, so changing firstId alone breaks this reference too.
    std::uint32_t previous = 1;
    // build() writes a link body for the value 1 only. A link also needs a previous keyframe, so a
    // case that sets previous to 0 and wants no link error must clear this as well.
    std::uint32_t linkFlag = 1;
    double time = 0.5;
    // One observation: depth 2.0, the flag for a measured depth, map point 7, then a count of one
    // pixel entry with camera 0 and two coordinates. The camera id is the stored one, before it is
    // raised.
    std::function<void(Bytes &)> observations = [](Bytes &b) {
        b.u32(1).f32(2.0f).u8(1).u32(7).u32(1).i32(0).f32(0.1f).f32(0.2f);
    };
    // One loop closure from keyframe 2 to keyframe 1, with a pose and 18 floats. The first id must
    // be that of the keyframe the record sits in.
    std::function<void(Bytes &)> loops = [](Bytes &b) { b.u32(1).i32(2).i32(1).identity(); for (int i = 0; i < 18; ++i) b.f32(0); };
    // Three counted lists in a row: two points, two normals, and two colours of three bytes each.
    // Every list has its own count, which is what lets the cases below make them disagree.
    std::function<void(Bytes &)> cloud = [](Bytes &b) {
        b.u32(2).f32(1).f32(2).f32(3).f32(4).f32(5).f32(6).u32(2);
        for (int i = 0; i < 6; ++i) b.f32(0.5f);
        b.u32(2).u8(1).u8(2).u8(3).u8(4).u8(5).u8(6);
    };
    // One presence flag for each kind of prior. A set first flag is followed by data, as the
    // truncated absolute prior case shows, whereas the two flags set here add no bytes.
    std::function<void(Bytes &)> priors = [](Bytes &b) { b.u8(0).u8(1).u8(0).u8(1); };

    // Writes the sections in the fixed order the reader expects. No section is padded or tagged,
    // so a hook that writes too few or too many bytes shifts all that follows; a case should keep
    // its section well formed unless the shift is what it tests.
    std::string build() const {
        Bytes b;
        b.version("1.53.1").i32(descriptorLength);
        table(b);
        mapPoints(b);
        cameras(b);
        b.i32(static_cast<std::int32_t>(keyFrameCount));
        // The first keyframe: no previous, nothing attached.
        b.u32(firstId).f64(0).identity().identity().u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0);
        // Four cleared prior flags end the record. The seven zeros before them are the previous
        // id, the link flag, and the counts of observations, loop closures, points, normals and
        // colours.
        b.u8(0).u8(0).u8(0).u8(0);
        b.u32(secondId).f64(time).identity().identity().u32(previous).u32(linkFlag);
        if (linkFlag == 1) {
            b.identity();
            // Eighteen different values, 0 to 4.25 in steps of 0.25, so that a shifted or swapped
            // element shows. Each is exact in a float and can be compared for equality.
            for (int i = 0; i < 18; ++i) b.f32(0.25f * i);
        }
        observations(b);
        loops(b);
        cloud(b);
        priors(b);
        return b.data;
    }
};

// Checks the reader against bytes laid down independently of the writer. A round trip alone would
// miss a mistake that both sides share.
TEST(MapFile, HandBuiltFileReadsAsWritten) {
    auto map = slam::Map::create();
    ASSERT_TRUE(readBytes(*map, FileParts().build()));
    ASSERT_EQ(2u, map->keyFrameCount());
    EXPECT_EQ(1u, map->keyFrame(2, false).previous->id);
    EXPECT_EQ(slam::KeyFrameLink::Kind::RelativePose, map->link(1, 2).kind);
    // Looks at the last element, 4.25, because it is right only if the pose and the 17 floats
    // before it were read with the right sizes.
    EXPECT_EQ(0.25f * 17, map->link(1, 2).statistics[17]);
    EXPECT_EQ(2.0f, map->observation(2, 7).depth);
    EXPECT_TRUE(map->observation(2, 7).depthMeasured);
    EXPECT_EQ(1000000, map->observation(2, 7).pixels.at(0).cameraId);
    EXPECT_TRUE(map->hasLoopClosure(2, 1));
    const auto &cloud = *map->keyFrame(2, false).pointCloud;
    EXPECT_EQ(Eigen::Vector3f(4, 5, 6), cloud.points.at(1));
    EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}), cloud.colors.data);
    EXPECT_EQ(2u, map->priors(2).size()); // flags in the order 1, 3, 2, 4
    EXPECT_NE(nullptr, map->findPrior(2, slam::KeyFramePrior::Kind::VioPose));
    EXPECT_NE(nullptr, map->findPrior(2, slam::KeyFramePrior::Kind::Anchor));
    EXPECT_EQ(1u, map->descriptors(7).size());
    // The table stores 0x04030201 low byte first, so the first descriptor byte is 01.
    EXPECT_EQ(0x01, (*map->descriptors(7).begin()).data()[0]);
}

// Files that break the format: each is refused with false (the loader's
// "failed to read map") or with the error the format defines, and the
// reader allocates nothing by a count it has not checked.
TEST(MapFile, HostileFilesAreRefused) {
    // readFails means the reader returns false; the last three mean it throws. outOfRange is
    // separate because std::out_of_range derives from std::logic_error and is not a
    // std::runtime_error.
    enum class Outcome { loads, readFails, internalCheck, outOfRange, otherError };
    struct Case {
        const char *name;
        std::function<void(FileParts &)> change;
        Outcome outcome;
        const char *text; // expected error text, when one is fixed
    };
    // Wraps a hook so that the last bytes it wrote are dropped. Later sections are still appended:
    // cutting 5 bytes from the cloud leaves 1 of its 6 colour bytes, and the 4 prior flags after
    // it bring that to 5, so the reader still runs out.
    const auto truncate = [](std::function<void(Bytes &)> &hook, std::size_t drop) {
        // The old hook is copied before it is replaced. Calling it through the reference would
        // make the new hook call itself without end.
        auto inner = hook;
        hook = [inner, drop](Bytes &b) {
            inner(b);
            b.data.resize(b.data.size() - drop);
        };
    };
    const std::vector<Case> cases = {
        {"unchanged", [](FileParts &) {}, Outcome::loads, ""},
        {"huge descriptor length", [](FileParts &p) { p.descriptorLength = 1 << 30; }, Outcome::readFails, ""},
        {"table count beyond the file", [](FileParts &p) { p.table = [](Bytes &b) { b.i32(0x7fffffff).i32(1); }; },
            Outcome::readFails, ""},
        {"repeated descriptor id",
            [](FileParts &p) { p.table = [](Bytes &b) { b.i32(2).i32(1).u32(1).i32(1).u32(2); }; },
            Outcome::internalCheck, "Kelvaro error: x:171105"},
        {"map point count beyond the file",
            [](FileParts &p) { p.mapPoints = [](Bytes &b) { b.i32(100000000); }; }, Outcome::readFails, ""},
        {"repeated map point id",
            [](FileParts &p) {
                // Both points are complete and the count of 2 is true, so the repeated id 7 is the
                // only thing wrong.
                p.mapPoints = [](Bytes &b) { b.i32(2).i32(7).f64(0).f64(0).f64(0).i32(0).i32(7).f64(0).f64(0).f64(0).i32(0); };
            },
            Outcome::internalCheck, "Kelvaro error: x:171106"},
        {"descriptor id 0",
            [](FileParts &p) {
                // Id 0 is reported by a check of its own, unlike other ids absent from the table,
                // which fail in the lookup with an out-of-range error.
                p.mapPoints = [](Bytes &b) { b.i32(1).i32(7).f64(0).f64(0).f64(0).i32(1).i32(0).f32(0).f32(0).f32(0).f32(0); };
            },
            Outcome::internalCheck, "Kelvaro error: x:171107"},
        {"descriptor id not in the table",
            [](FileParts &p) {
                p.mapPoints = [](Bytes &b) { b.i32(1).i32(7).f64(0).f64(0).f64(0).i32(1).i32(9).f32(0).f32(0).f32(0).f32(0); };
            },
            Outcome::outOfRange, "invalid map<K, T> key"},
        {"descriptor entries beyond the file",
            [](FileParts &p) { p.mapPoints = [](Bytes &b) { b.i32(1).i32(7).f64(0).f64(0).f64(0).i32(0x10000000); }; },
            Outcome::readFails, ""},
        {"one descriptor copied into many entries",
            [](FileParts &p) {
                // Every byte the counts promise is present here. The 200 entries take 200 * 20 =
                // 4000 bytes, but a copy of the 4096-byte descriptor for each would hold 819200,
                // so checking counts against the file size is not enough.
                p.descriptorLength = 4096;
                p.table = [](Bytes &b) {
                    b.i32(1).i32(1);
                    // The payload matches descriptorLength exactly, which keeps the map points
                    // that follow at the right offset.
                    b.data.append(4096, 'x');
                };
                p.mapPoints = [](Bytes &b) {
                    b.i32(1).i32(7).f64(0).f64(0).f64(0).i32(200);
                    for (int i = 0; i < 200; ++i) b.i32(1).f32(0).f32(0).f32(0).f32(0);
                };
            },
            Outcome::readFails, ""},
        {"NaN in a map point", [](FileParts &p) {
                // The bad value sits in the middle coordinate, so a check of the first one alone
                // would miss it.
                p.mapPoints = [](Bytes &b) { b.i32(1).i32(7).f64(0).f64(std::nan("")).f64(0).i32(0); };
            },
            Outcome::readFails, ""},
        {"100 camera parameters",
            [](FileParts &p) {
                p.cameras = [](Bytes &b) {
                    b.i32(1).i32(0).identity().i32(1).i32(100);
                    // All 100 parameters are really written, so the refusal comes from the count
                    // itself and not from the file running out.
                    for (int i = 0; i < 100; ++i) b.f64(1);
                };
            },
            Outcome::internalCheck, "Kelvaro error: x:171108"},
        {"unknown camera model",
            [](FileParts &p) { p.cameras = [](Bytes &b) { b.i32(1).i32(0).identity().i32(7).i32(0); }; },
            Outcome::otherError, "Kelvaro error: not implemented"},
        {"pinhole camera with three parameters",
            [](FileParts &p) { p.cameras = [](Bytes &b) { b.i32(1).i32(0).identity().i32(1).i32(3).f64(1).f64(1).f64(0); }; },
            Outcome::otherError, "Kelvaro error: x:28"},
        {"infinite camera pose",
            [](FileParts &p) {
                // Only the first matrix element is infinite; the rest of the camera is finite and
                // complete.
                p.cameras = [](Bytes &b) { b.i32(1).i32(0).f64(HUGE_VAL); for (int i = 1; i < 16; ++i) b.f64(0); b.i32(0).i32(0); };
            },
            Outcome::readFails, ""},
        {"keyframe count beyond the file", [](FileParts &p) { p.keyFrameCount = 1000000; }, Outcome::readFails, ""},
        {"keyframe id 0", [](FileParts &p) { p.firstId = 0; }, Outcome::internalCheck, "Kelvaro error: x:171109"},
        {"keyframes out of order", [](FileParts &p) { p.firstId = 3; p.previous = 0; p.linkFlag = 0; },
            Outcome::readFails, ""},
        {"keyframe id beyond 32-bit signed", [](FileParts &p) { p.secondId = 0x80000001u; }, Outcome::readFails, ""},
        {"previous keyframe unknown", [](FileParts &p) { p.previous = 5; }, Outcome::readFails, ""},
        {"link without previous keyframe", [](FileParts &p) { p.previous = 0; }, Outcome::readFails, ""},
        {"link flag 2 carries no link", [](FileParts &p) { p.linkFlag = 2; }, Outcome::loads, ""},
        {"NaN keyframe time", [](FileParts &p) { p.time = std::nan(""); }, Outcome::readFails, ""},
        {"observation without camera entry",
            [](FileParts &p) { p.observations = [](Bytes &b) { b.u32(1).f32(2.0f).u8(1).u32(7).u32(0); }; },
            Outcome::internalCheck, "Kelvaro error: x:171110"},
        {"observation of map point 0 is dropped",
            [](FileParts &p) { p.observations = [](Bytes &b) { b.u32(1).f32(2.0f).u8(1).u32(0).u32(1).i32(0).f32(0).f32(0); }; },
            Outcome::loads, ""},
        {"observation of a missing map point",
            [](FileParts &p) { p.observations = [](Bytes &b) { b.u32(1).f32(2.0f).u8(1).u32(8).u32(1).i32(0).f32(0).f32(0); }; },
            Outcome::readFails, ""},
        {"map point observed twice",
            [](FileParts &p) {
                // The count of 2 is true and both records are well formed. What is refused is the
                // same keyframe observing map point 7 a second time.
                p.observations = [](Bytes &b) {
                    b.u32(2).f32(2.0f).u8(1).u32(7).u32(1).i32(0).f32(0).f32(0);
                    b.f32(2.0f).u8(1).u32(7).u32(1).i32(0).f32(0).f32(0);
                };
            },
            Outcome::readFails, ""},
        {"camera entries beyond the file",
            [](FileParts &p) { p.observations = [](Bytes &b) { b.u32(1).f32(2.0f).u8(1).u32(7).u32(0x10000000u); }; },
            Outcome::readFails, ""},
        {"loop closure under another keyframe",
            [](FileParts &p) { p.loops = [](Bytes &b) { b.u32(1).i32(1).i32(2).identity(); for (int i = 0; i < 18; ++i) b.f32(0); }; },
            Outcome::readFails, ""},
        {"loop closures beyond the file", [](FileParts &p) { p.loops = [](Bytes &b) { b.u32(0x10000000); }; },
            Outcome::readFails, ""},
        {"points beyond the file", [](FileParts &p) { p.cloud = [](Bytes &b) { b.u32(0x0ffffff0u); }; },
            Outcome::readFails, ""},
        {"normals without points", [](FileParts &p) { p.cloud = [](Bytes &b) { b.u32(0).u32(2); }; },
            Outcome::internalCheck, "Kelvaro error: x:171111"},
        {"fewer colours than points",
            [](FileParts &p) { p.cloud = [](Bytes &b) { b.u32(1).f32(1).f32(2).f32(3).u32(0).u32(2); }; },
            Outcome::internalCheck, "Kelvaro error: x:171112"},
        {"negative point count reads as none",
            [](FileParts &p) { p.cloud = [](Bytes &b) { b.u32(0xfffffff0u).u32(0).u32(0); }; }, Outcome::loads, ""},
        {"negative camera entry count",
            [](FileParts &p) { p.observations = [](Bytes &b) { b.u32(1).f32(2.0f).u8(1).u32(7).u32(0xffffffffu); }; },
            Outcome::internalCheck, "Kelvaro error: x:171110"},
        {"truncated in the priors", [&](FileParts &p) { truncate(p.priors, 2); }, Outcome::readFails, ""},
        {"truncated in the cloud", [&](FileParts &p) { truncate(p.cloud, 5); }, Outcome::readFails, ""},
        {"truncated absolute prior", [](FileParts &p) { p.priors = [](Bytes &b) { b.u8(1).f64(1); }; },
            Outcome::readFails, ""},
    };
    kelvaro_test::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the valid file and changes its own parts, so no change carries
        // over to the next case.
        FileParts parts;
        c.change(parts);
        const std::string bytes = parts.build();
        auto map = slam::Map::create();
        switch (c.outcome) {
        case Outcome::loads: EXPECT_TRUE(readBytes(*map, bytes)); break;
        // An exception here would fail the test too: these files must be refused by the return
        // value.
        case Outcome::readFails: EXPECT_FALSE(readBytes(*map, bytes)); break;
        case Outcome::internalCheck:
        case Outcome::otherError:
            EXPECT_EQ(c.text, test::errorText<std::runtime_error>([&] { readBytes(*map, bytes); }));
            break;
        case Outcome::outOfRange:
            // The type is part of the expectation: the stream reader lets the failed lookup
            // through as std::out_of_range, while loadMap below must turn it into a
            // std::runtime_error.
            EXPECT_EQ(c.text, test::errorText<std::out_of_range>([&] { readBytes(*map, bytes); }));
            break;
        }
        // Loaded by path, the content errors say in words what is wrong in
        // the file, not only an internal code or a container's message.
        if (c.outcome == Outcome::internalCheck || c.outcome == Outcome::outOfRange
            || c.outcome == Outcome::otherError) {
            // The same name serves every case, and the file is written anew before each load.
            const std::string path = dir / "hostile.bin";
            map_files_test::writeFileBytes(path, bytes);
            const std::string error =
                test::errorText<std::runtime_error>([&] { slam::loadMap(*map, path, false); });
            EXPECT_THAT(error, testing::StartsWith("Kelvaro error: failed to read map from " + path
                                   + ": the file is damaged: "));
            EXPECT_THAT(error, testing::Not(testing::HasSubstr("x:1711")));
            EXPECT_THAT(error, testing::Not(testing::HasSubstr("map<K, T>")));
            EXPECT_THAT(error, testing::Not(testing::HasSubstr("not implemented")));
            // Covers the internal codes outside the 1711 group, such as the x:28 of the pinhole
            // case.
            EXPECT_THAT(error, testing::Not(testing::HasSubstr(": x:")));
        }
    }
}

// A stream that cannot tell its size is still bounded: the reader grows only
// as the bytes arrive.
TEST(MapFile, UnseekableStreamReadsAndRefusesTruncation) {
    const std::string bytes = binaryOf(*richMap());
    // Both seek functions report failure with -1, so the reader cannot learn the length by seeking
    // to the end. Sequential reading still works as in any string buffer.
    struct Unseekable : std::stringbuf {
        using std::stringbuf::stringbuf;
        pos_type seekoff(off_type, std::ios::seekdir, std::ios::openmode) override { return pos_type(-1); }
        pos_type seekpos(pos_type, std::ios::openmode) override { return pos_type(-1); }
    };
    // The intact file must load, and one missing byte must be enough for a refusal, just as losing
    // half the file is.
    for (std::size_t size : {bytes.size(), bytes.size() - 1, bytes.size() / 2}) {
        Unseekable buffer(bytes.substr(0, size), std::ios::in | std::ios::binary);
        // The stream only points to the buffer, so the buffer is declared first and outlives it.
        std::istream in(&buffer);
        auto map = slam::Map::create();
        EXPECT_EQ(size == bytes.size(), slam::readBinaryMap(*map, in, false)) << size;
    }
}

} // namespace
} // namespace kelvaro
