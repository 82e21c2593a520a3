/*
 * Helpers that build small media files by running the real ffmpeg program, plus shell scripts that
 * pretend to be ffmpeg for tests of code that launches it. runFfmpeg spawns ffmpeg without a shell
 * and captures its output in a temporary file. ffmpegOrThrow turns a failed run into an exception,
 * and every make* helper creates the target's folder and then builds its command through
 * ffmpegOrThrow. The remaining functions write fixed content, read back what a fake script
 * recorded, or compare decoded pictures.
 */
#include "tests/support/Media.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/TestSupport.h"

// posix_spawnp takes the environment explicitly; passing the process's own environ lets the child
// see the same PATH and variables.
extern char** environ;

namespace tesk::test {

namespace fs = std::filesystem;

namespace {

// Creates the folder a file is to be written in.
const fs::path& prepare(const fs::path& file) {
    // A bare file name has no parent path, so nothing is created for it.
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    return file;
}

std::string toString(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

bool runFfmpeg(const std::vector<std::string>& args, std::string* output) {
    // "-nostdin" and "-y" keep ffmpeg from waiting on the terminal or asking before it overwrites
    // an existing output.
    std::vector<std::string> all = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    // mkstemp replaces the X's with a unique suffix in place, so logName then names the created
    // file for the later read and unlink.
    char logName[] = "/tmp/tesk-ffmpeg-XXXXXX";
    const int logFd = ::mkstemp(logName);
    if (logFd < 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, while standard output and standard error both go to the
    // one log file, so the captured text interleaves them.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, logFd, 1);
    posix_spawn_file_actions_adddup2(&actions, logFd, 2);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(logFd);
    int status = 0;
    // Only a successful spawn has a child to wait for; on failure status stays 0, and the spawned
    // test below still returns false.
    if (spawned == 0) ::waitpid(pid, &status, 0);
    if (output) *output = readTextFile(logName);
    ::unlink(logName);
    // A child killed by a signal fails WIFEXITED, so it counts as a failure even when its status
    // bits are zero.
    return spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ffmpegOrThrow(const std::vector<std::string>& args) {
    std::string output;
    if (!runFfmpeg(args, &output)) {
        std::string line;
        // Each argument is prefixed by a space, so the message reads like the command line without
        // quoting.
        for (const auto& a : args) line += " " + a;
        throw std::runtime_error("ffmpeg" + line + " failed: " + output);
    }
}

fs::path makeTestVideo(const fs::path& file, int width, int height, double seconds, int fps,
                       const std::string& filter) {
    prepare(file);
    // For example 64, 48, 1.5 s and 10 fps give "testsrc2=size=64x48:rate=10:duration=1.5"; a
    // non-empty filter is appended after a comma as the next stage of the filter chain.
    std::string source = "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                         ":rate=" + std::to_string(fps) + ":duration=" + toString(seconds);
    if (!filter.empty()) source += "," + filter;
    ffmpegOrThrow({"-f", "lavfi", "-i", source, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                   "yuv420p", file.string()});
    return file;
}

fs::path makeLavfiVideo(const fs::path& file, const std::string& source, double seconds, int fps) {
    prepare(file);
    // Here duration and rate are output options, because an arbitrary lavfi source may not accept
    // them as parameters.
    ffmpegOrThrow({"-f", "lavfi", "-i", source, "-t", toString(seconds), "-r", std::to_string(fps), "-c:v",
                   "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", file.string()});
    return file;
}

fs::path makeRotatedCopy(const fs::path& source, const fs::path& file, int degrees) {
    prepare(file);
    // "-c copy" remuxes without re-encoding, so only the rotate tag on the first video stream
    // changes.
    ffmpegOrThrow({"-i", source.string(), "-c", "copy", "-metadata:s:v:0",
                   "rotate=" + std::to_string(degrees), file.string()});
    return file;
}

fs::path makeLensTracksVideo(const fs::path& file, const std::vector<std::string>& colours, int side,
                             double seconds, int fps) {
    prepare(file);
    std::vector<std::string> args;
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    // Each colour becomes its own lavfi input; with two colours, inputs 0 and 1 are then mapped as
    // "0:v" and "1:v", giving one output video stream per input.
    for (const auto& colour : colours)
        args.insert(args.end(), {"-f", "lavfi", "-i",
                                 "color=" + colour + ":s=" + size + ":r=" + std::to_string(fps) +
                                     ":d=" + toString(seconds)});
    for (size_t i = 0; i < colours.size(); ++i) args.insert(args.end(), {"-map", std::to_string(i) + ":v"});
    args.insert(args.end(),
                {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", file.string()});
    ffmpegOrThrow(args);
    return file;
}

fs::path makeStillVideo(const fs::path& picture, const fs::path& file, double seconds, int fps) {
    prepare(file);
    // "-loop 1" repeats the single picture until "-t" ends it; "-qp 0" and yuv444p avoid
    // quantisation and chroma subsampling, so decoded frames stay close to the picture.
    ffmpegOrThrow({"-loop", "1", "-framerate", std::to_string(fps), "-i", picture.string(), "-t",
                   toString(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt",
                   "yuv444p", file.string()});
    return file;
}

fs::path makeAudioOnly(const fs::path& file) {
    prepare(file);
    ffmpegOrThrow({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", file.string()});
    return file;
}

fs::path makeAudioWithCoverArt(const fs::path& file) {
    prepare(file);
    // The temporary cover is written next to the target and removed once the second run has
    // embedded it.
    const fs::path cover = file.string() + ".cover.png";
    ffmpegOrThrow({"-f", "lavfi", "-i", "color=red:s=32x32", "-frames:v", "1", cover.string()});
    // Stream 1 is marked attached_pic, so demuxers see it as cover art rather than as a second
    // video track.
    ffmpegOrThrow({"-f", "lavfi", "-i", "sine=d=1", "-i", cover.string(), "-map", "0", "-map", "1", "-c:a",
                   "libmp3lame", "-c:v", "png", "-disposition:v:0", "attached_pic", file.string()});
    fs::remove(cover);
    return file;
}

fs::path makeVideoWithCoverArt(const fs::path& file) {
    prepare(file);
    const fs::path cover = file.string() + ".cover.png";
    ffmpegOrThrow({"-f", "lavfi", "-i", "color=red:s=32x32", "-frames:v", "1", cover.string()});
    // Video stream 0 is a real H.264 clip and video stream 1 is the PNG cover, flagged
    // attached_pic.
    ffmpegOrThrow({"-f", "lavfi", "-i", "testsrc2=s=64x48:d=1", "-i", cover.string(), "-map", "0", "-map",
                   "1", "-c:v:0", "libx264", "-preset", "ultrafast", "-c:v:1", "png", "-disposition:v:1",
                   "attached_pic", file.string()});
    fs::remove(cover);
    return file;
}

fs::path writeBrokenMedia(const fs::path& file) {
    std::string bytes;
    // The bytes come from a fixed formula, so every run writes the same 4096-byte file.
    for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 7919 + 13) % 251));
    writeTextFile(file, bytes);
    return file;
}

fs::path writeFakeFfmpeg(const fs::path& file, const fs::path& argsFile, const fs::path& picture, int frames,
                         int exitCode, double sleepSeconds) {
    std::ostringstream s;
    // The script empties the log first and then appends one argument per line. Two steps back it
    // remembers "-q:v", so the argument after that option's value is taken as a printf pattern and
    // filled with frame numbers 1..frames, each receiving a copy of the picture.
    s << "#!/bin/sh\n"
      << "log='" << argsFile.string() << "'\n"
      << ": > \"$log\"\n"
      << "prev=''\nprevprev=''\n"
      << "for a in \"$@\"; do\n"
      << "  printf '%s\\n' \"$a\" >> \"$log\"\n"
      << "  if [ \"$prevprev\" = '-q:v' ]; then\n"
      << "    i=1\n"
      << "    while [ $i -le " << frames << " ]; do\n"
      << "      f=$(printf \"$a\" $i)\n"
      << "      cp '" << picture.string() << "' \"$f\"\n"
      << "      i=$((i+1))\n"
      << "    done\n"
      << "  fi\n"
      << "  prevprev=$prev\n  prev=$a\n"
      << "done\n"
      << "echo 'Input #0, fake'\n"
      << "echo 'frame=    " << frames << " fps=0.0 q=2.0'\n"
      << "echo 'last line one'\necho 'last line two'\n";
    // The sleep follows the printed lines, so a caller sees output while the process is still
    // running.
    if (sleepSeconds > 0) s << "sleep " << toString(sleepSeconds) << "\n";
    s << "exit " << exitCode << "\n";
    writeTextFile(file, s.str());
    // Adds owner read, write and execute to whatever permissions the file already has, so it can
    // be launched as a program.
    fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
    return file;
}

fs::path writeDescribingFfmpeg(const fs::path& file, const std::string& streamLines) {
    // The text goes to standard error through a quoted here-document, so the stream lines are
    // printed verbatim without shell expansion.
    writeTextFile(file, "#!/bin/sh\ncat >&2 <<'END'\nInput #0, mov,mp4,m4a,3gp,3g2,mj2, from 'media':\n" +
                            streamLines + "At least one output file must be specified\nEND\nexit 1\n");
    fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
    return file;
}

std::vector<std::string> readArgsFile(const fs::path& file) {
    std::vector<std::string> args;
    std::ifstream in(file);
    // A missing file yields an empty list, because the first getline already fails.
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
}

gs::RgbImage loadPicture(const fs::path& file) {
    auto picture = gs::loadImage(file.string(), false);
    if (!picture) throw std::runtime_error("cannot read picture " + file.string());
    return *picture;
}

double meanAbsDifference(const gs::RgbImage& a, const gs::RgbImage& b) {
    // The sentinel 1e9 stands in for "not comparable" when sizes differ or there are no pixels; it
    // is far above any real mean, which is at most 255.
    if (a.width != b.width || a.height != b.height || a.pixels.empty()) return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    // For example, six channel values differing by 3, 0, 0, 6, 0 and 0 give 9 / 6 = 1.5.
    return sum / static_cast<double>(a.pixels.size());
}

}  // namespace tesk::test
