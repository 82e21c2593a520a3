// What the assistant reads rather than builds: training logs as resources and the summary of a project.
// Nothing here touches the server's state or the GPU; files are read as they are on disk at that moment.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "capture/ProjectCreation.h"
#include "capture/StageSettings.h"
#include "cli/McpServer.h"
#include "core/Checkpoint.h"
#include "core/PlyFile.h"
#include "engine/RunReport.h"

namespace tesk::mcp {

namespace {

namespace fs = std::filesystem;

// The only file name that readLog serves and that listLogs reports.
constexpr const char* kLogName = "training.log";
constexpr size_t kMaxLogs = 200;
// Folders this deep (0 = a direct child) are not entered. Logs lie in <project>/output, so this reaches the
// log of every project that a project listing reports (projects down to depth 6).
constexpr int kMaxLogDepth = 8;

// A regular file itself, not a symbolic link to one.
bool isPlainFile(const fs::path& path) {
    std::error_code ec;
    // symlink_status reports a link as a link, so a link to a log is skipped. An error gives a
    // type that is not regular, so a missing file is skipped as well.
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

bool exists(const std::string& path) {
    std::error_code ec;
    // The error_code form turns a path that cannot be examined into false instead of an exception,
    // so projectInfo just leaves that entry out.
    return fs::exists(fs::path(path), ec);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The whole of a regular file, refusing links, devices and pipes (a pipe named training.log would block
// the request loop for good).
bool readPlainFile(const std::string& path, std::string& text) {
    // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK stops the open of a
    // FIFO from waiting for a writer. fstat then refuses anything that is not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    text.clear();
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        // A read interrupted by a signal is retried, not reported as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace

std::string fileUri(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string uri = "file://";
    if (!path.empty() && path[0] != '/') uri += '/';
    for (const char raw : path) {
        const unsigned char c = static_cast<unsigned char>(raw == '\\' ? '/' : raw);
        // Letters, digits and / - . _ ~ : stay as they are. Every other byte, including each byte
        // of a multibyte UTF-8 character, becomes % followed by two upper-case hex digits.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '-' || c == '.' || c == '_' || c == '~' || c == ':';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

std::string decodeFileUri(const std::string& uri) {
    const std::string text = uri.rfind("file://", 0) == 0 ? uri.substr(7) : uri;
    std::string path;
    path.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a % that has two more characters after it is decoded; a % within the last two
        // characters is kept as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            // Like strtol over the two characters: the valid leading digits count, nothing gives 0.
            int value = 0;
            // For example, %4g gives byte 4, while %g4 and %zz give a NUL byte, which listLogs and
            // readLog then check for.
            if (high >= 0) value = low >= 0 ? high * 16 + low : high;
            path += static_cast<char>(value);
            i += 2;
        } else {
            path += text[i];
        }
    }
    return path;
}

json logResource(const std::string& logPath) {
    // The name is the log's grandparent folder, so /home/u/bike_corvantis/output/training.log is
    // named bike_corvantis.
    const std::string name = fs::path(logPath).parent_path().parent_path().filename().string();
    return json{
        {"uri", fileUri(logPath)},
        {"name", name + " training log"},
        {"description", "Every run of " + name +
                            ": technique, steps, splats, duration, held-out quality and the settings used."},
        {"mimeType", "text/plain"}};
}

json projectInfo(const std::string& root) {
    Project project = Project::load(root);
    project.root = root;
    const ProjectStatus status = scanProjectStatus(project);

    json info{{"project", root},
              {"name", project.name},
              {"frames", status.frames},
              {"has_reconstruction", status.modelFound},
              {"registered_images", status.registered},
              {"iterations", project.training.iterations},
              {"technique", techniqueKey(project.training.technique)}};
    if (!project.inputs.empty()) {
        json inputs = json::array();
        for (const InputSource& input : project.inputs)
            inputs.push_back(json{{"path", input.path}, {"kind", inputKindLabel(input.kind)}});
        info["inputs"] = inputs;
    }
    if (!project.externalDataset.empty()) info["external_dataset"] = project.externalDataset;

    // File entries are added only for files that exist at the moment of the call, and splats only
    // when the ply can be probed.
    const std::string ply = Project::scenePlyPath(root);
    if (exists(ply)) {
        info["ply"] = ply;
        uint64_t count = 0;
        bool isSplat = false;
        if (gs::probePly(ply, count, isSplat)) info["splats"] = count;
    }
    const std::string splat = Project::sceneSplatPath(root);
    if (exists(splat)) info["splat"] = splat;
    const std::string checkpoint = Project::checkpointPath(root);
    if (const std::optional<gs::CheckpointHeader> header = gs::peekCheckpoint(checkpoint)) {
        info["checkpoint"] = checkpoint;
        info["checkpoint_step"] = header->step;
        // Technique 0 in the header is reported as vanilla, and any other value as mcmc.
        info["checkpoint_technique"] =
            techniqueKey(header->technique == 0 ? gs::Technique::Vanilla : gs::Technique::MCMC);
    }
    const std::string log = Project::trainingLogPath(root);
    if (exists(log)) {
        info["training_log"] = log;
        const HeldOutMetrics metrics = heldOutMetrics(log);
        if (metrics.psnr) info["psnr"] = *metrics.psnr;
        if (metrics.ssim) info["ssim"] = *metrics.ssim;
    }
    return info;
}

json Server::listLogs(const json& params) {
    std::string folder;
    // A folder that is not a string is refused. A uri that is not a string is ignored, and the
    // recent projects are listed instead.
    if (const auto it = params.find("folder"); it != params.end()) {
        if (!it->is_string()) throw Failure{"folder must be a string"};
        folder = it->get<std::string>();
    }
    if (folder.empty()) {
        if (const auto it = params.find("uri"); it != params.end() && it->is_string())
            folder = decodeFileUri(it->get<std::string>());
    }

    std::vector<std::string> logs;
    if (folder.find('\0') != std::string::npos) {
        // Not a path the file system can name: nothing there.
    } else if (!folder.empty()) {
        // Links are neither followed into nor listed: only what read will serve.
        std::error_code ec;
        // Unreadable folders are skipped. Any other error, at the start or during the walk, ends
        // the listing with the logs found so far, and the listing stops at 200.
        fs::recursive_directory_iterator it(fs::path(folder), fs::directory_options::skip_permission_denied,
                                            ec);
        for (const fs::recursive_directory_iterator end; !ec && it != end && logs.size() < kMaxLogs;
             it.increment(ec)) {
            std::error_code typeError;
            const fs::file_type type = it->symlink_status(typeError).type();
            if (type == fs::file_type::directory) {
                // A folder at depth 8 is not entered, so logs are found down to depth 8. A project
                // at depth 6 has its output folder at depth 7 and its log at depth 8.
                if (it.depth() >= kMaxLogDepth) it.disable_recursion_pending();
            } else if (type == fs::file_type::regular && it->path().filename() == kLogName) {
                logs.push_back(it->path().string());
            }
        }
    } else {
        const AppSettings settings = AppSettings::load();
        // A root listed twice gives one entry, and roots without a plain log file are skipped.
        for (const std::string& root : settings.recentProjects) {
            const std::string log = Project::trainingLogPath(root);
            if (!isPlainFile(log)) continue;
            bool seen = false;
            for (const std::string& known : logs) seen = seen || known == log;
            if (!seen) logs.push_back(log);
        }
    }

    json resources = json::array();
    for (const std::string& log : logs) resources.push_back(logResource(log));
    return resources;
}

json Server::readLog(const json& params) {
    const auto it = params.find("uri");
    if (it == params.end() || !it->is_string()) throw Failure{"uri is required"};
    const std::string uri = it->get<std::string>();
    const std::string path = decodeFileUri(uri);
    // The name test runs on the decoded path, so an escaped name such as training%2Elog also
    // passes. The log may be in any folder.
    if (fs::path(path).filename() != kLogName)
        throw Failure{std::string("Only ") + kLogName + " can be read."};
    // An escaped NUL would cut the path short at the system call, past the name check above.
    if (path.find('\0') != std::string::npos) throw Failure{"Could not read " + path};
    std::string text;
    if (!readPlainFile(path, text)) throw Failure{"Could not read " + path};
    // Returned as a list that holds one text item, carrying the requested uri unchanged.
    return json::array({json{{"uri", uri}, {"mimeType", "text/plain"}, {"text", text}}});
}

}  // namespace tesk::mcp
