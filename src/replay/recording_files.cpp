#include "replay/recording_files.hpp"

#include <sys/stat.h>

#include "util/error.hpp"
#include "util/file_util.hpp"

namespace kelvaro {
namespace replay {

bool recordingFileExists(const std::string &path, const char *what) {
    switch (util::pathKind(path)) {
    case util::PathKind::missing: {
        // A link to nothing is not an absent file: taken as one, its settings
        // would go unheard, or a file of the parent folder be used instead.
        struct stat link;
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            util::throwErrorf("%s `%s` is a symbolic link to nothing (its target is missing or a loop of links).",
                what, path.c_str());
        }
        return false;
    }
    case util::PathKind::regularFile: return true;
    case util::PathKind::directory:
    case util::PathKind::other: break;
    }
    util::throwErrorf("%s `%s` is a %s, not a regular file.", what, path.c_str(), util::specialFileKindName(path));
}

std::string expectedVideoNames(int camera) {
    const std::string base = camera == 0 ? "data" : "data" + std::to_string(camera + 1);
    return base + ".mkv (or .ts, .mov, .avi, .mp4, .bin) or frames" + std::to_string(camera + 1) + "/00000000.png";
}

} // namespace replay
} // namespace kelvaro
