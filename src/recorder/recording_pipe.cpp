#include "recorder/recording_pipe.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "util/command.hpp"
#include "util/error.hpp"
#include "util/file_util.hpp"
#include "util/string_util.hpp"

extern char **environ;

namespace kelvaro {
namespace recorder {
namespace {

constexpr std::size_t READ_CHUNK_BYTES = 1048576;

void appendSplit(std::vector<std::string> &arguments, const std::string &options) {
    std::istringstream in(options);
    std::string piece;
    while (in >> piece) arguments.push_back(piece);
}

// Writes everything, retrying short writes. SIGPIPE is held back on this
// thread while writing, so a dead reader gives EPIPE instead of ending the
// host process; a SIGPIPE raised by the write is consumed before unblocking.
bool writeAll(int fd, const std::uint8_t *data, std::size_t bytes) {
    sigset_t pipeSignal, previous, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigemptyset(&pending);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    bool ok = true;
    int error = 0;
    while (bytes > 0) {
        const ssize_t written = ::write(fd, data, bytes);
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            ok = false;
            break;
        }
        data += written;
        bytes -= static_cast<std::size_t>(written);
    }
    if (!ok && error == EPIPE && !wasPending) {
        const timespec noWait{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

void closeFd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

class FfmpegRecordingPipeImpl : public FfmpegRecordingPipe {
public:
    explicit FfmpegRecordingPipeImpl(const FfmpegPipeSettings &given) : settings(given), working(given) {
        // ffmpeg would store a useless alpha plane; drop it here when the
        // rows are packed, so the pixels can be repacked in one pass.
        const bool alpha = working.inputPixelFormat == "rgb32" || working.inputPixelFormat == "bgr32";
        if (alpha && working.rowStride <= 0) {
            working.inputPixelFormat = working.inputPixelFormat == "rgb32" ? "rgb24" : "bgr24";
            working.bytesPerPixel = 3;
            dropAlpha = true;
            dropAlphaBuffer.resize(pixelCount() * 3);
        } else if (alpha) {
            util::warn("Recording row stride not supported with alpha channel.");
        }
        // ffmpeg's own names for four-channel input; the short forms are
        // native-endian word formats, not byte orders.
        if (working.inputPixelFormat == "rgb32") working.inputPixelFormat = "rgba";
        if (working.inputPixelFormat == "bgr32") working.inputPixelFormat = "bgra";

        ringSize = settings.writeBufferBytes;
        ring.reset(new std::uint8_t[std::max<std::uint64_t>(ringSize, 1)]);

        if (!util::isCommandAvailable("ffmpeg")) util::throwError("Recording requires `ffmpeg` to be installed.");
        const std::vector<std::string> arguments = ffmpegEncodeArguments(working);
        // The file is opened here, on the caller's thread, so that a stream
        // that cannot be stored fails at its first image instead of feeding
        // an encoder whose output goes nowhere.
        if (!openOutput()) {
            util::logErrorf("Failed to open output file: %s", settings.outputPath.c_str());
            failed = true;
            startState->failed();
            return;
        }
        if (!working.useWriteBuffer && working.previewInterval > 0 && !working.outputPath.empty()) {
            const std::size_t dot = working.outputPath.find_last_of('.');
            util::createDirectories(
                (dot == std::string::npos ? working.outputPath : working.outputPath.substr(0, dot)) + "_preview");
        }
        start(arguments);
        if (working.useWriteBuffer) {
            try {
                writerThread = std::thread([this] { writerLoop(); });
                readerThread = std::thread([this] { readerLoop(); });
            } catch (...) {
                shutDown();
                throw;
            }
        }
    }

    ~FfmpegRecordingPipeImpl() override { shutDown(); }

    bool write(const void *data, std::size_t bytes) override {
        std::lock_guard<std::mutex> lock(pipeMutex);
        if (!usable()) return false;
        return writeOrFail(static_cast<const std::uint8_t *>(data), bytes);
    }

    bool writeFrame(const std::uint8_t *pixels) override {
        std::lock_guard<std::mutex> lock(pipeMutex);
        if (!pixels || !usable()) return false;
        const std::size_t rowBytes = static_cast<std::size_t>(std::max(working.width, 0)) * working.bytesPerPixel;
        const std::size_t rows = static_cast<std::size_t>(std::max(working.height, 0));
        if (dropAlpha) {
            const std::size_t count = pixelCount();
            for (std::size_t i = 0; i < count; ++i) std::memcpy(&dropAlphaBuffer[3 * i], pixels + 4 * i, 3);
            return writeOrFail(dropAlphaBuffer.data(), dropAlphaBuffer.size());
        }
        if (working.rowStride <= 0) return writeOrFail(pixels, rows * rowBytes);
        for (std::size_t row = 0; row < rows; ++row) {
            if (!writeOrFail(pixels + row * static_cast<std::size_t>(working.rowStride), rowBytes)) return false;
        }
        return true;
    }

    std::shared_ptr<EncoderStart> encoderStart() const override { return startState; }

    double bufferUsage() const override {
        if (ringSize == 0) return 0.0;
        return static_cast<double>(held.load()) / static_cast<double>(ringSize);
    }

private:
    std::size_t pixelCount() const {
        return static_cast<std::size_t>(std::max(settings.width, 0)) * static_cast<std::size_t>(std::max(settings.height, 0));
    }

    bool openOutput() {
        if (settings.outputPath.empty()) return true;
        if (working.useWriteBuffer) {
            stagingPath = util::stagingPath(settings.outputPath);
            output.open(stagingPath, std::ios::binary | std::ios::trunc);
            if (!output.is_open()) return false;
            // A video of an earlier recording in this folder would otherwise
            // stay beside the new data lines when this one stores nothing.
            if (stagingPath != settings.outputPath) std::remove(settings.outputPath.c_str());
            return true;
        }
        // ffmpeg writes the file itself; trying it first tells at once
        // whether it can.
        std::ofstream probe(settings.outputPath, std::ios::binary | std::ios::trunc);
        return probe.is_open();
    }

    // Under the pipe mutex: whether images can still reach the video. An
    // encoder that has exited (killed, or its output failed) fails the pipe,
    // also before a write would see the broken pipe.
    bool usable() {
        if (!running) return false;
        if (!failed && child > 0) {
            int status = 0;
            const pid_t result = ::waitpid(child, &status, WNOHANG);
            // ECHILD: the host reaps its children itself, this one is gone.
            if (result == child || (result < 0 && errno == ECHILD)) {
                child = -1;
                failed = true;
                startState->failed();
            }
        }
        if (failed) {
            reportFailureOnce();
            return false;
        }
        return true;
    }

    bool writeOrFail(const std::uint8_t *data, std::size_t bytes) {
        if (writeAll(stdinWrite, data, bytes)) {
            wroteInput = true;
            return true;
        }
        failed = true;
        startState->failed();
        reportFailureOnce();
        return false;
    }

    void reportFailureOnce() {
        if (failureReported) return;
        failureReported = true;
        if (startState->imagesKept(std::chrono::milliseconds(0))) {
            // An encoder holds images it has not stored yet: a killed one
            // takes them along, though their lines were written as recorded.
            util::logErrorf("Failed to write to ffmpeg stdin pipe: the video encoder of %s has stopped; later images "
                            "are not recorded, and the video may lack the last images it took before, which the "
                            "frames lines still name.",
                settings.outputPath.c_str());
        } else {
            util::logErrorf("Failed to write to ffmpeg stdin pipe: the video encoder of %s stopped before it wrote "
                            "anything (encoder options `%s`); its images are not recorded.",
                settings.outputPath.c_str(), working.encoder.c_str());
        }
    }

    void start(const std::vector<std::string> &arguments) {
        int inPipe[2], outPipe[2];
        // Every end is close-on-exec: the child gets its two ends through
        // dup2 only, and no other child inherits ours (which would keep the
        // encoder's input open forever).
        if (::pipe2(inPipe, O_CLOEXEC) != 0) util::throwError("CreatePipe for stdin failed");
        if (::pipe2(outPipe, O_CLOEXEC) != 0) {
            ::close(inPipe[0]);
            ::close(inPipe[1]);
            util::throwError("CreatePipe for stdout failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        std::vector<char *> argv;
        for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        const int result = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(inPipe[0]);
        ::close(outPipe[1]);
        if (result != 0) {
            ::close(inPipe[1]);
            ::close(outPipe[0]);
            util::throwError("CreateProcessA failed");
        }
        stdinWrite = inPipe[1];
        stdoutRead = outPipe[0];
        running = true;
    }

    void shutDown() {
        {
            std::lock_guard<std::mutex> lock(pipeMutex);
            running = false;
        }
        closeFd(stdinWrite);
        bool exitedCleanly = false;
        if (child > 0) {
            int status = 0;
            pid_t result;
            while ((result = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
            }
            exitedCleanly = result == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            child = -1;
        }
        if (readerThread.joinable()) readerThread.join();
        closeFd(stdoutRead);
        if (!writerThread.joinable()) {
            finishRing();
        } else {
            finishRing();
            writerThread.join();
        }
        if (working.useWriteBuffer) {
            // Nothing reached the file: no video under its name.
            if (!stagingPath.empty() && !inPlace) util::discardStagedFile(stagingPath, settings.outputPath);
            startState->failed();
        } else if (exitedCleanly) {
            startState->succeeded();
        } else {
            startState->failed();
            // ffmpeg makes its file before its encoder starts: an encoder
            // that failed at its start leaves it empty.
            struct stat info;
            if (!startState->imagesKept(std::chrono::milliseconds(0)) && !settings.outputPath.empty() &&
                ::stat(settings.outputPath.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) {
                std::remove(settings.outputPath.c_str());
            }
        }
        // An encoder that failed at its start after taking every image it
        // was given: nothing failed a write, yet nothing was stored.
        std::lock_guard<std::mutex> lock(pipeMutex);
        if (wroteInput && !startState->imagesKept(std::chrono::milliseconds(0))) reportFailureOnce();
    }

    void finishRing() {
        {
            std::lock_guard<std::mutex> lock(ringMutex);
            finished = true;
        }
        freeSpace.notify_all();
        newData.notify_all();
    }

    void readerLoop() {
        try {
            std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[READ_CHUNK_BYTES]);
            for (;;) {
                const ssize_t got = ::read(stdoutRead, chunk.get(), READ_CHUNK_BYTES);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    // Before the input was closed: the encoder is gone.
                    if (running) {
                        failed = true;
                        startState->failed();
                    }
                    break;
                }
                const std::size_t bytes = static_cast<std::size_t>(got);
                if (bytes > ringSize) {
                    util::logErrorf("ffmpegWriteBuffer is too small (%zu bytes). For troubleshooting steps, refer to "
                                    "the user manual.",
                        static_cast<std::size_t>(ringSize));
                    continue;
                }
                std::unique_lock<std::mutex> lock(ringMutex);
                if (ringSize - held.load() < bytes) {
                    if (settings.dropWhenFull) {
                        lock.unlock();
                        util::warn("ffmpegWriteBuffer exceeded. Video file will be corrupted. For troubleshooting "
                                   "steps, refer to the user manual.");
                        continue;
                    }
                    freeSpace.wait(lock, [&] { return finished || ringSize - held.load() >= bytes; });
                }
                if (finished) continue; // keep draining so ffmpeg never blocks
                const std::size_t first = std::min<std::size_t>(bytes, ringSize - writePosition);
                std::memcpy(ring.get() + writePosition, chunk.get(), first);
                if (first < bytes) std::memcpy(ring.get(), chunk.get() + first, bytes - first);
                writePosition = (writePosition + bytes) % ringSize;
                held += bytes;
                lock.unlock();
                newData.notify_one();
            }
        } catch (const std::exception &e) {
            util::logErrorf("video output reader stopped: %s", e.what());
        }
        finishRing();
    }

    // Writer thread: the encoder's first output is in the staging file; the
    // video takes its name, with its first bytes already on disk.
    void placeOutput() {
        inPlace = true;
        output.flush();
        if (!output.good()) return;
        // Reported by the caller as a failed write.
        if (!util::commitStagedFile(stagingPath, settings.outputPath)) {
            output.setstate(std::ios::failbit);
            return;
        }
        startState->succeeded();
    }

    void writerLoop() {
        try {
            std::unique_lock<std::mutex> lock(ringMutex);
            for (;;) {
                newData.wait(lock, [&] { return held.load() > 0 || finished; });
                if (held.load() == 0) break;
                const std::size_t block =
                    std::min<std::size_t>({ringSize - readPosition, held.load(), READ_CHUNK_BYTES});
                const std::uint8_t *begin = ring.get() + readPosition;
                lock.unlock();
                if (output.good()) {
                    output.write(reinterpret_cast<const char *>(begin), static_cast<std::streamsize>(block));
                    if (output.good() && !inPlace) placeOutput();
                    // A full or lost disk: later images are not stored.
                    if (!output.good()) {
                        util::logErrorf("Failed to write output file: %s", settings.outputPath.c_str());
                        failed = true;
                        startState->failed();
                    }
                }
                lock.lock();
                readPosition = (readPosition + block) % ringSize;
                held -= block;
                freeSpace.notify_one();
            }
            output.close();
        } catch (const std::exception &e) {
            util::logErrorf("video file writer stopped: %s", e.what());
            failed = true;
            startState->failed();
            finishRing();
        }
    }

    const FfmpegPipeSettings settings;
    FfmpegPipeSettings working;
    bool dropAlpha = false;
    std::vector<std::uint8_t> dropAlphaBuffer;
    std::mutex pipeMutex;
    // Set by the writing thread, the reader and the file writer; reported
    // once by the writing thread (under the pipe mutex).
    std::atomic<bool> failed{false};
    bool failureReported = false;
    bool wroteInput = false; // under the pipe mutex
    // With the write buffer: the file the writer thread fills, under its
    // staging name until `inPlace` (writer thread only once started).
    std::ofstream output;
    std::string stagingPath;
    bool inPlace = false;
    // With the write buffer the first output tells, within a second as a
    // rule; ffmpeg writing its own file says nothing until it ends, so the
    // lines wait only as long as an encoder takes to fail at its start.
    const std::shared_ptr<EncoderStart> startState = std::make_shared<EncoderStart>(
        settings.useWriteBuffer ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(3000));
    int stdinWrite = -1;
    int stdoutRead = -1;
    pid_t child = -1;

    std::size_t ringSize = 0;
    std::unique_ptr<std::uint8_t[]> ring;
    std::size_t writePosition = 0;
    std::size_t readPosition = 0;
    std::mutex ringMutex;
    std::condition_variable freeSpace;
    std::condition_variable newData;
    bool finished = false;
    std::atomic<std::size_t> held{0};

    std::thread writerThread;
    std::thread readerThread;
    std::atomic<bool> running{false};
};

class BinaryRecordingPipeImpl : public BinaryRecordingPipe {
public:
    BinaryRecordingPipeImpl(const std::string &path, const std::string &pixelFormat, std::uint64_t width,
        std::uint64_t height, std::uint64_t bytesPerPixel, double fps)
        : path(path), pixelFormat(pixelFormat), width(width), height(height), bytesPerPixel(bytesPerPixel),
          fps(fps) {}

    ~BinaryRecordingPipeImpl() override {
        if (opened) file.close();
    }

    bool writeFrame(const std::uint8_t *pixels) override {
        if (!pixels || failed) return false;
        if (!opened) {
            file.open(path, std::ios::binary | std::ios::trunc);
            if (!file.is_open()) return fail("Failed to open output file: %s");
            opened = true;
            // Written with the first image, not at the end: a recording whose
            // program was killed still tells how to read its images.
            if (!writeSidecar()) return fail("Failed to write the raw video description %s.json");
        }
        file.write(reinterpret_cast<const char *>(pixels), static_cast<std::streamsize>(width * height * bytesPerPixel));
        // Each image reaches the file when written, so a killed program
        // leaves every image it recorded.
        file.flush();
        // A full or lost disk: this and every later image are not stored.
        if (!file.good()) return fail("Failed to write output file: %s");
        return true;
    }

private:
    // Staged and renamed when whole, so that no half description is left
    // for a replay to read.
    bool writeSidecar() {
        const std::string sidecarPath = path + ".json";
        nlohmann::json description = nlohmann::json::object();
        // A whole rate stays an integer as it always was; 29.97 stays 29.97.
        // A rate that is no number is written as 0, which readers take as
        // unknown.
        if (!std::isfinite(fps) || fps <= 0) {
            description["fps"] = 0;
        } else if (fps == std::floor(fps) && fps < 1e9) {
            description["fps"] = static_cast<std::int64_t>(fps);
        } else {
            description["fps"] = fps;
        }
        description["height"] = height;
        description["pixelFormat"] = pixelFormat;
        description["width"] = width;
        return util::writeStagedText(sidecarPath, description.dump() + "\n");
    }

    bool fail(const char *format) {
        util::logErrorf(format, path.c_str());
        failed = true;
        return false;
    }

    const std::string path;
    const std::string pixelFormat;
    const std::uint64_t width, height, bytesPerPixel;
    const double fps;
    bool opened = false;
    bool failed = false;
    std::ofstream file;
};

} // namespace

std::vector<std::string> ffmpegEncodeArguments(const FfmpegPipeSettings &s) {
    std::vector<std::string> arguments = {"ffmpeg", "-y", "-hide_banner"};
    if (s.verbose) {
        arguments.insert(arguments.end(), {"-stats", "-loglevel", "warning"});
    } else {
        arguments.insert(arguments.end(), {"-nostats", "-loglevel", "quiet"});
    }
    if (!s.inputFormat.empty()) arguments.insert(arguments.end(), {"-f", s.inputFormat});
    if (!s.inputPixelFormat.empty()) arguments.insert(arguments.end(), {"-pix_fmt", s.inputPixelFormat});
    if (s.width != 0 && s.height != 0 && s.inputFormat != "h264") {
        arguments.insert(arguments.end(), {"-s", std::to_string(s.width) + "x" + std::to_string(s.height)});
    }
    if (s.fps > 0) arguments.insert(arguments.end(), {"-r", util::classicNumber(s.fps)});
    arguments.insert(arguments.end(), {"-i", "-", "-an"});
    if (!s.outputPixelFormat.empty()) arguments.insert(arguments.end(), {"-pix_fmt", s.outputPixelFormat});
    if (!s.encoder.empty()) {
        arguments.push_back("-c:v");
        appendSplit(arguments, s.encoder);
    } else {
        arguments.insert(arguments.end(), {"-c", "copy", "-vsync", "passthrough", "-copyts"});
    }
    if (s.useWriteBuffer) {
        arguments.insert(arguments.end(), {"-f", s.outputFormat.empty() ? std::string("mpegts") : s.outputFormat, "-"});
        if (s.previewInterval > 0) {
            util::throwError("Preview generation is not supported in when using write buffer with ffmpeg.");
        }
        return arguments;
    }
    if (!s.outputPath.empty()) arguments.push_back(s.outputPath);
    if (s.previewInterval > 0) {
        const std::size_t dot = s.outputPath.find_last_of('.');
        const std::string folder =
            (dot == std::string::npos ? s.outputPath : s.outputPath.substr(0, dot)) + "_preview";
        std::string filter = "select=not(mod(n\\," + std::to_string(s.previewInterval) + ")),setpts=N/(FRAME_RATE*TB)";
        if (s.previewScale != 1.0) filter += ",scale=iw*" + util::classicNumber(s.previewScale) + ":-1";
        arguments.insert(arguments.end(), {"-vf", filter, folder + "/%08d.png"});
    }
    return arguments;
}

bool EncoderStart::imagesKept(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex);
    // Decided once waited out, so that later lines do not wait again.
    if (!changed.wait_for(lock, wait, [&] { return state != 0; }) && wait.count() > 0) state = 1;
    return state >= 0;
}

void EncoderStart::succeeded() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (state == 0) state = 1;
    }
    changed.notify_all();
}

void EncoderStart::failed() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (state == 0) state = -1;
    }
    changed.notify_all();
}

FfmpegRecordingPipe::~FfmpegRecordingPipe() = default;
BinaryRecordingPipe::~BinaryRecordingPipe() = default;

std::unique_ptr<FfmpegRecordingPipe> FfmpegRecordingPipe::build(const FfmpegPipeSettings &settings) {
    return std::unique_ptr<FfmpegRecordingPipe>(new FfmpegRecordingPipeImpl(settings));
}

std::unique_ptr<BinaryRecordingPipe> BinaryRecordingPipe::build(const std::string &path,
    const std::string &pixelFormat, std::uint64_t width, std::uint64_t height, std::uint64_t bytesPerPixel, double fps) {
    return std::unique_ptr<BinaryRecordingPipe>(
        new BinaryRecordingPipeImpl(path, pixelFormat, width, height, bytesPerPixel, fps));
}

} // namespace recorder
} // namespace kelvaro
