#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <chrono>
#include <thread>
#include <locale>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <ctime>
#include <unistd.h>

#include "temp_dir.hpp"
#include "util/file_util.hpp"
#include "util/string_util.hpp"

namespace {

using namespace kelvaro::util;
using kelvaro_test::TempDir;

// Runs the test body with the temporary directory as working directory, so
// relative paths (and the bare-name fallback of the upward search) resolve
// inside it.
class FileSystem : public testing::Test {
protected:
    void SetUp() override {
        char buffer[4096];
        ASSERT_NE(nullptr, ::getcwd(buffer, sizeof(buffer)));
        previous = buffer;
        ASSERT_EQ(0, ::chdir(dir.path().c_str()));
    }
    void TearDown() override { ASSERT_EQ(0, ::chdir(previous.c_str())); }

    TempDir dir;
    std::string previous;
};

TEST_F(FileSystem, CreateDirectoriesMakesMissingParents) {
    EXPECT_TRUE(createDirectories("out/a/b"));
    EXPECT_TRUE(isDirectory("out"));
    EXPECT_TRUE(isDirectory("out/a"));
    EXPECT_TRUE(isDirectory("out/a/b"));
    EXPECT_TRUE(createDirectories("out/a/b"));

    dir.write("plain", "x");
    EXPECT_FALSE(createDirectories("plain"));
    EXPECT_FALSE(createDirectories("plain/sub"));
    EXPECT_FALSE(isDirectory("plain"));

    // A trailing '/' with missing parents: the retry finds the directory the
    // recursion already made under the other spelling.
    EXPECT_TRUE(createDirectories("t/x/y/"));
    EXPECT_TRUE(isDirectory("t/x/y"));

    EXPECT_TRUE(createDirectories(dir / "abs/deep"));
    EXPECT_TRUE(isDirectory(dir / "abs/deep"));
    EXPECT_FALSE(createDirectories(""));
}

TEST_F(FileSystem, ReadabilityAndReading) {
    ASSERT_TRUE(createDirectories("d"));
    const std::string content("line1\nline2\0tail", 16);
    dir.write("f.bin", content);

    EXPECT_TRUE(fileReadable("f.bin"));
    EXPECT_FALSE(fileReadable("missing"));
    EXPECT_FALSE(fileReadable("d"));
    EXPECT_FALSE(fileReadable(""));
    EXPECT_TRUE(isDirectory("d"));
    EXPECT_FALSE(isDirectory("f.bin"));
    EXPECT_FALSE(isDirectory("missing"));

    EXPECT_EQ(content, readFile("f.bin"));
    EXPECT_EQ("", readFile("missing"));
    EXPECT_EQ("", readFile("d"));

    // A FIFO nobody writes to: opening it would wait forever, so none of
    // these opens it (a hang here is the failure).
    ASSERT_EQ(0, ::mkfifo("fifo", 0600));
    EXPECT_FALSE(fileReadable("fifo"));
    EXPECT_EQ("", readFile("fifo"));
    EXPECT_EQ("", findFileUpwards("fifo", 1));
    EXPECT_EQ(PathKind::other, pathKind("fifo"));
    EXPECT_STREQ("FIFO", specialFileKindName("fifo"));
    EXPECT_EQ(PathKind::regularFile, pathKind("f.bin"));
    EXPECT_EQ(PathKind::directory, pathKind("d"));
    EXPECT_EQ(PathKind::missing, pathKind("missing"));
    EXPECT_STREQ("folder", specialFileKindName("d"));
}

TEST_F(FileSystem, FindFileUpwards) {
    ASSERT_TRUE(createDirectories("rec/sub"));
    ASSERT_TRUE(createDirectories("a/b/c"));
    ASSERT_TRUE(createDirectories("sub"));
    dir.write("rec/vio_config.yaml", "y");
    dir.write("x.json", "j");
    dir.write("top.txt", "t");
    dir.write("a/b/here.txt", "h");

    struct Case {
        std::string path;
        std::uint64_t levels;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"rec/vio_config.yaml", 0, "rec/vio_config.yaml"}, // readable itself
        {"rec/sub/vio_config.yaml", 1, "rec/vio_config.yaml"},
        {"rec/sub/vio_config.yaml", 0, ""},
        {"rec/sub/vio_config.yaml", 5, "rec/vio_config.yaml"},
        {"sub/x.json", 1, "x.json"}, // parent is the working directory
        {"sub/x.json", 0, ""},
        {"a/b/c/here.txt", 1, "a/b/here.txt"},
        {"a/b/c/top.txt", 1, ""},  // one level is not enough
        {"a/b/c/top.txt", 2, ""},  // reaches a/top.txt only
        {"a/b/c/top.txt", 3, "top.txt"},
        {"a/b/c/nothing", 9, ""},
        {"noslash.txt", 3, ""},
        {"", 3, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, findFileUpwards(c.path, c.levels)) << c.path << " levels " << c.levels;
    }
    const std::string absolute = dir / "rec/sub/vio_config.yaml";
    EXPECT_EQ(dir / "rec/vio_config.yaml", findFileUpwards(absolute, 1));
}

// Two writers of one path at once (two sessions saving the same map file):
// the first stages and commits while the second is still writing. Each
// writes a file of its own, so the path ends up holding one writer's whole
// content; a staging file shared by both ended up under the path with the
// later writer's bytes over the earlier's, and the later writer's commit
// failed.
TEST_F(FileSystem, WritersOfOnePathStageInFilesOfTheirOwn) {
    const std::string path = "map.bin";
    const std::string slow = stagingPath(path);
    std::ofstream slowOut(slow, std::ios::binary | std::ios::trunc);
    slowOut << std::string(100, 'a') << std::flush;

    const std::string quick = stagingPath(path);
    EXPECT_NE(slow, quick);
    {
        std::ofstream quickOut(quick, std::ios::binary | std::ios::trunc);
        quickOut << std::string(50, 'b');
    }
    EXPECT_TRUE(commitStagedFile(quick, path));
    EXPECT_EQ(std::string(50, 'b'), readFile(path));

    slowOut << std::string(100, 'a');
    slowOut.close();
    EXPECT_TRUE(commitStagedFile(slow, path));
    EXPECT_EQ(std::string(200, 'a'), readFile(path));
    // Both staging files are gone, and both sit beside the path.
    EXPECT_FALSE(fileReadable(slow));
    EXPECT_FALSE(fileReadable(quick));
    EXPECT_EQ(0u, slow.rfind(path + ".", 0));
    EXPECT_EQ(std::string::npos, slow.find('/'));
}

// A save to a symbolic link (latest.obj naming the file of the newest run)
// writes the file it names and keeps the link; staging beside the link and
// renaming onto it replaced the link with a file and left its file stale.
TEST_F(FileSystem, SavesThroughASymbolicLinkWriteTheFileItNames) {
    ASSERT_TRUE(createDirectories("runs"));
    struct Case {
        const char *link;
        const char *target; // as the link holds it
        const char *file;   // from the working folder
        bool asSet;         // through commitStagedFiles
    };
    for (const Case &c : {Case{"near", "near.file", "near.file", false},
             Case{"far", "runs/far.file", "runs/far.file", false}, Case{"runs/up", "../up.file", "up.file", true}}) {
        SCOPED_TRACE(c.link);
        {
            std::ofstream(c.file) << "old";
        }
        ASSERT_EQ(0, ::symlink(c.target, c.link));
        if (c.asSet) {
            const std::string staging = stagingPath(c.link);
            std::ofstream(staging) << "new";
            EXPECT_EQ(1u, commitStagedFiles({{staging, c.link}}));
        } else {
            EXPECT_TRUE(writeStagedText(c.link, "new"));
        }
        struct stat info;
        ASSERT_EQ(0, ::lstat(c.link, &info));
        EXPECT_TRUE(S_ISLNK(info.st_mode));
        EXPECT_EQ("new", readFile(c.file));
    }
    EXPECT_EQ(std::vector<std::string>(), dir.stagingFiles());
    EXPECT_EQ(std::vector<std::string>(), TempDir::stagingFilesIn(dir / "runs"));
}

// A process killed while it saved leaves its staging file beside the
// target. The next save of that file removes such leftovers, and only those:
// files of a process that is gone, unchanged for a while, named exactly as
// that file's staging files.
TEST_F(FileSystem, LeftoverStagingFilesOfADeadWriterAreRemovedByTheNextSave) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    ASSERT_EQ(child, ::waitpid(child, nullptr, 0));
    const std::string dead = std::to_string(child), alive = std::to_string(::getppid());
    struct Case {
        std::string name;
        bool old;     // unchanged for an hour
        bool removed;
    };
    const std::vector<Case> cases = {
        {"map.bin." + dead + "-0.partial", true, true},
        {"map.bin." + dead + "-17.partial", true, true},
        {"map.bin." + dead + "-1.partial", false, false}, // may still be written by another host
        {"map.bin." + alive + "-0.partial", true, false},
        {"other.bin." + dead + "-0.partial", true, false},
        {"map.bin." + dead + "-0.partial.keep", true, false},
        {"map.bin.x" + dead + "-0.partial", true, false},
        {"map.bin." + dead + ".partial", true, false},
        {"map.bin.bak." + dead + "-0.partial", true, false},
    };
    for (const Case &c : cases) {
        std::ofstream(c.name) << "left";
        if (!c.old) continue;
        const struct timeval times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        ASSERT_EQ(0, ::utimes(c.name.c_str(), times));
    }
    // A link of a staging name is not a leftover of ours.
    ASSERT_EQ(0, ::symlink("other.bin", ("map.bin." + dead + "-2.partial").c_str()));
    ASSERT_TRUE(writeStagedText("map.bin", "new"));
    for (const Case &c : cases) EXPECT_EQ(!c.removed, fileReadable(c.name)) << c.name;
    struct stat info;
    EXPECT_EQ(0, ::lstat(("map.bin." + dead + "-2.partial").c_str(), &info));
    EXPECT_EQ("new", readFile("map.bin"));
}

// A FIFO as the path (a copy of the calibration result piped to a script):
// opening it waited for a reader, so a session ended by a save to one nobody
// reads never returned. Without reader the write fails at once; with one,
// the reader gets the text.
TEST_F(FileSystem, StagedTextToAFifo) {
    ASSERT_EQ(0, ::mkfifo("result.fifo", 0600));
    EXPECT_FALSE(writeStagedText("result.fifo", "unread"));
    std::string received;
    std::thread reader([&] {
        std::ifstream in("result.fifo", std::ios::binary);
        received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
    // The reader's open waits for a writer; the write waits for the reader's open.
    while (!writeStagedText("result.fifo", "read")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reader.join();
    EXPECT_EQ("read", received);
    EXPECT_EQ(PathKind::other, pathKind("result.fifo"));
}

// A NUL byte ends a path for the system: the text was written to the file
// named by what comes before it, and reported written.
TEST_F(FileSystem, StagedTextToAPathWithANulByteIsNotWritten) {
    for (const std::string &path : {std::string("calibration\0.json", 17), std::string("\0", 1)}) {
        EXPECT_FALSE(writeStagedText(path, "{}"));
    }
    EXPECT_FALSE(fileReadable("calibration"));
    EXPECT_EQ(std::vector<std::string>(), dir.stagingFiles());
}

TEST(PathText, JoinStripAndExtension) {
    struct Join {
        std::string directory, name, expected;
    };
    for (const Join &c : std::vector<Join>{
             {"dir/", "f", "dir/f"},
             {"dir", "f", "dir/f"},
             {"dir//", "f", "dir//f"},
             {"/", "f", "/f"},
             {"", "f", "f"},
         }) {
        EXPECT_EQ(c.expected, joinPath(c.directory, c.name)) << "'" << c.directory << "'";
    }

    struct Strip {
        std::string path, expected;
    };
    for (const Strip &c : std::vector<Strip>{{"a/", "a"}, {"a//", "a/"}, {"a", "a"}, {"", ""}, {"/", ""}}) {
        EXPECT_EQ(c.expected, stripTrailingSlash(c.path)) << "'" << c.path << "'";
    }

    struct Extension {
        std::string name, expected;
    };
    for (const Extension &c : std::vector<Extension>{
             {"video.data.bin", "bin"},
             {"noext", ""},
             {"dir.d/name", "d/name"},
             {"trailing.", ""},
             {".hidden", "hidden"},
         }) {
        EXPECT_EQ(c.expected, splitExtension(c.name)) << c.name;
    }
}

TEST(StringText, SplitString) {
    struct Case {
        std::string text;
        char delimiter;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"a,,b,", ',', {"a", "", "b"}},
        {"", ',', {}},
        {",", ',', {""}},
        {"one", ',', {"one"}},
        {"0.1 0.2 0.3", ' ', {"0.1", "0.2", "0.3"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> pieces = {"kept"};
        splitString(c.text, pieces, c.delimiter);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(expected, pieces) << "'" << c.text << "'";
    }
}

// A process locale with a decimal comma and digit grouping (as a host
// application may install) must not reach text that ffmpeg or the point
// matcher parses.
TEST(StringText, ClassicNumberIgnoresTheProcessLocale) {
    struct CommaPoint : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
    const std::vector<std::pair<double, std::string>> cases = {
        {0.1, "0.1"}, {static_cast<double>(0.1f), "0.1"}, {29.97, "29.97"}, {1234567.0, "1.23457e+06"},
        {12345.0, "12345"}, {1e-7, "1e-07"}, {-0.5, "-0.5"}, {20, "20"}};
    for (const auto &c : cases) EXPECT_EQ(c.second, classicNumber(c.first)) << c.second;
    std::locale::global(previous);
}

TEST(StringText, ToUpperTouchesOnlyAsciiLetters) {
    EXPECT_EQ("MOTION_2 {X}", toUpper("motion_2 {x}"));
    const std::string highBytes = "\xe4\xf6z\xff";
    EXPECT_EQ("\xe4\xf6Z\xff", toUpper(highBytes));
}

} // namespace
