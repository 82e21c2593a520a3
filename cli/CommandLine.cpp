/*
 * Parses the CLI's command line and applies its options to a project's stage settings. parseArgs
 * sorts the words after the command into value options, flags and positionals using two fixed
 * tables, and fails on an unknown "--" word or on a value option with no following word.
 * applyOptions then copies those values into the project's training, ingest and sparse settings,
 * and rejects a bad technique, mapper, matcher or count. The remaining helpers build the help text
 * once, make an InputSource with an absolute path, and expand a leading "~".
 */
#include "cli/CommandLine.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "core/TrainConfig.h"

namespace tesk {

namespace {

// Each option listed here consumes the next word as its value, whatever that word looks like;
// "--out --json" stores "--json" as the output folder.
constexpr const char* kValueOptions[] = {
    "--out",        "--technique",  "--iterations", "--budget",        "--resolution", "--sh",
    "--downscales", "--kind",       "--frames",     "--max-dimension", "--matcher",    "--camera-model",
    "--colmap",     "--ffmpeg",     "--device",     "--fisheye-fov",   "--hide-below", "--crop-bottom",
    "--trim-edges", "--crop-edges", "--from",       "--mapper"};

// These options take no value and are recorded only by their presence.
constexpr const char* kFlagOptions[] = {"--splat", "--no-eval", "--gpu-sift", "--resume",
                                        "--fresh", "--json",    "--quiet",    "--cpu-matching"};

// One option line of the help: the option and its value name padded to column 29, then the explanation.
std::string optionLine(const std::string& syntax, const std::string& help) {
    // An empty help gives a bare line. Syntax shorter than 27 characters, such as "--sh N", is
    // padded to column 29; longer syntax, such as the --kind line, gets a single space instead. An
    // empty syntax yields a continuation line aligned with the help column.
    std::string line = "  " + syntax;
    if (help.empty()) return line + "\n";
    if (line.size() < 29) {
        line.resize(29, ' ');
    } else {
        line += ' ';
    }
    return line + help + "\n";
}

// A line of the usage block: the way of starting, padded so that the explanations form a column.
std::string usageLine(const std::string& syntax, const std::string& help = {}) {
    // This works like optionLine, but with the program name prefixed and a wider column at 44.
    std::string line = "  Corvantis " + syntax;
    if (help.empty()) return line + "\n";
    if (line.size() < 44) {
        line.resize(44, ' ');
    } else {
        line += ' ';
    }
    return line + help + "\n";
}

std::string buildHelpText() {
    std::string t;
    t += "Corvantis - 3D Gaussian Splatting from photos and video (Vulkan)\n";
    t += "\n";
    t += "Usage:\n";
    t += usageLine("", "open the app");
    t += usageLine("<project|scene.ply|media>", "open the app with it");
    t += usageLine("run <media>... [--out DIR] [options]");
    t += "      Build a new project (frames, COLMAP, training) from a folder (images\n";
    t += "      and videos, sub-folders included), a video or a 360 video.\n";
    t += usageLine("train <project|dataset> [options] [--from frames|sparse]");
    t += "      Train a project in place, or a COLMAP dataset folder holding images/\n";
    t += "      and sparse/0. --from re-runs a project from that stage.\n";
    t += usageLine("import <dataset> [--out DIR] [options]");
    t += "      Wrap an existing reconstruction (images/ + sparse/0) in a new project\n";
    t += "      and train it.\n";
    t += usageLine("batch <batch.json|folder>");
    t += "      Run a queue saved by the app: finished projects are skipped, failed\n";
    t += "      ones retried. Exits 1 if any failed.\n";
    t += usageLine("devices", "list Vulkan GPUs");
    t += usageLine("mcp", "serve MCP (JSON-RPC on stdio) for AI assistants");
    t += usageLine("instructions [FILE]", "the guidance the MCP server gives assistants");
    t += usageLine("help");
    t += "\n";
    t += "Training options:\n";
    t += optionLine("--technique vanilla|mcmc", "Vanilla: grows splats (clone/split/prune).");
    t += optionLine("", "MCMC: moves a fixed budget of splats. Default vanilla.");
    t += optionLine("--iterations N", "default 7000; 15000-30000 for a final result");
    t += optionLine("--budget N", "splat cap (MCMC: 0 = auto; Vanilla: 0 = fits VRAM)");
    t += optionLine("--resolution N", "longest training image edge; 0 = native (default)");
    t += optionLine("--sh N", "SH degree 0-3 (default 3)");
    t += optionLine("--downscales N", "coarse-to-fine levels (default 2)");
    t += optionLine("--splat", "also export scene.splat");
    t += optionLine("--no-eval", "skip the held-out evaluation");
    t += optionLine("--resume", "train: continue from output/checkpoint.tesk");
    t += optionLine("", "(every run writes one) up to --iterations");
    t += optionLine("--fresh", "train: start over even if continuing was set");
    t += "\n";
    t += "Frame and camera options:\n";
    t += optionLine("--kind images|video|video360|dualfisheye", "(detected when omitted)");
    t += optionLine("--fisheye-fov DEG", "dual-fisheye lens angle (default 190)");
    t += optionLine("--hide-below DEG", "dual-fisheye: mask features below the horizon");
    t += optionLine("--crop-bottom F", "dual-fisheye: crop the undistorted frames' bottom");
    t += optionLine("--trim-edges F", "dual-fisheye: mask the lens rim from features");
    t += optionLine("--crop-edges F", "dual-fisheye: crop every side of the frames");
    t += optionLine("--frames N", "target frame count for video (default 200)");
    t += optionLine("--max-dimension N", "longest edge of extracted frames (default 1920)");
    t += optionLine("--matcher exhaustive|sequential|vocab_tree", "");
    t += optionLine("--camera-model NAME", "COLMAP model (default OPENCV)");
    t += optionLine("--gpu-sift", "let COLMAP extract SIFT features on the GPU");
    t += optionLine("--cpu-matching", "match with COLMAP's CPU matcher instead of Vulkan");
    t += optionLine("--mapper incremental|global", "COLMAP's incremental or global (GLOMAP) mapper");
    t += "\n";
    t += "Output:\n";
    t += optionLine("--json", "a machine-readable result on stdout (progress");
    t += optionLine("", "stays on stderr, so it can be piped)");
    t += optionLine("--quiet", "only warnings and errors on stderr");
    t += "  Without --json, stdout carries only the scene.ply path.\n";
    t += "\n";
    t += "Tools and device:\n";
    t += optionLine("--colmap PATH", "COLMAP executable or folder");
    t += optionLine("--ffmpeg PATH", "ffmpeg executable or folder");
    t += optionLine("--device N", "Vulkan device index (see `devices`)");
    return t;
}

}  // namespace

bool isCliCommand(const std::string& word) {
    // The comparison is exact and case-sensitive.
    for (const char* command : cliCommandWords)
        if (word == command) return true;
    return false;
}

bool isValueOption(const std::string& word) {
    for (const char* option : kValueOptions)
        if (word == option) return true;
    return false;
}

bool isFlagOption(const std::string& word) {
    for (const char* flag : kFlagOptions)
        if (word == flag) return true;
    return false;
}

const std::string* ParsedArgs::value(const std::string& option) const {
    const auto it = values.find(option);
    // The pointer stays valid only while `values` is left unchanged; a null result means the
    // option was not given.
    return it == values.end() ? nullptr : &it->second;
}

bool parseArgs(int argc, const char* const* argv, ParsedArgs& out, std::string& error) {
    // Parsing starts at index 2 because argv[0] is the program and argv[1] the command word.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (isValueOption(arg)) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            // When a value option is repeated, the last value wins.
            out.values[arg] = argv[++i];
        } else if (isFlagOption(arg)) {
            out.flags.insert(arg);
        } else if (arg.rfind("--", 0) == 0) {
            error = "unknown option " + arg;
            return false;
        } else {
            out.positionals.push_back(arg);
        }
    }
    return true;
}

void readIntOption(const ParsedArgs& args, const std::string& option, int32_t& field) {
    const std::string* text = args.value(option);
    if (!text) return;
    // No end pointer is checked: "12abc" reads as 12 and a non-number as 0. The result is then
    // clamped into the int32 range, so "9999999999" gives INT32_MAX.
    const long long value = std::strtoll(text->c_str(), nullptr, 10);
    field = static_cast<int32_t>(value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : value);
}

void readDoubleOption(const ParsedArgs& args, const std::string& option, double& field) {
    const std::string* text = args.value(option);
    if (!text) return;
    // As with the integers, text that is not a number reads as 0, and trailing characters are
    // ignored.
    field = std::strtod(text->c_str(), nullptr);
}

bool readCountOption(const ParsedArgs& args, const std::string& option, uint64_t max, uint64_t& field,
                     std::string& error) {
    const std::string* text = args.value(option);
    if (!text) return true;
    // Only plain digits are accepted, so "-1", "+5", " 5" and "" all fail before strtoull.
    // strtoull would otherwise quietly wrap a negative number.
    bool digits = !text->empty();
    for (const char c : *text) digits = digits && c >= '0' && c <= '9';
    if (digits) {
        errno = 0;
        const unsigned long long value = std::strtoull(text->c_str(), nullptr, 10);
        // ERANGE catches values beyond unsigned long long, and `max` catches the rest;
        // "--iterations 3000000000" exceeds INT32_MAX and fails.
        if (errno == 0 && value <= max) {
            field = value;
            return true;
        }
    }
    error = option + " takes a whole number of 0 or more, not '" + *text + "'";
    return false;
}

bool applyOptions(const ParsedArgs& args, Project& project, std::string& error) {
    TrainingSettings& training = project.training;
    IngestSettings& ingest = project.ingest;
    SparseSettings& sparse = project.sparse;

    if (const std::string* word = args.value("--technique")) {
        if (!gs::parseTechnique(*word, training.technique)) {
            error = "unknown technique '" + *word + "' (vanilla or mcmc)";
            return false;
        }
    }
    // The iteration count is lifted into uint64 so that readCountOption can be shared with
    // --budget. The clamped value is written back only when the option was actually given, so a
    // stored negative survives otherwise.
    uint64_t iterations = static_cast<uint64_t>(training.iterations < 0 ? 0 : training.iterations);
    if (!readCountOption(args, "--iterations", INT32_MAX, iterations, error)) return false;
    if (args.value("--iterations")) training.iterations = static_cast<int32_t>(iterations);
    if (!readCountOption(args, "--budget", UINT64_MAX, training.splatBudget, error)) return false;
    readIntOption(args, "--resolution", training.trainingResolution);
    readIntOption(args, "--sh", training.shDegree);
    readIntOption(args, "--downscales", training.numDownscales);
    readIntOption(args, "--frames", ingest.targetFrameCount);
    readIntOption(args, "--max-dimension", ingest.maxDimension);
    // Flags only switch a setting one way; leaving a flag out keeps whatever the project already
    // had.
    if (args.has("--splat")) training.exportSplat = true;
    if (args.has("--no-eval")) training.evalMode = false;
    if (args.has("--gpu-sift")) sparse.useGPU = true;
    if (args.has("--cpu-matching")) sparse.gpuMatching = false;
    if (const std::string* word = args.value("--mapper")) {
        if (*word == "incremental") {
            sparse.mapper = MapperKind::Incremental;
        } else if (*word == "global") {
            sparse.mapper = MapperKind::Global;
        } else {
            error = "--mapper takes incremental or global";
            return false;
        }
    }
    // --fresh after --resume, so that it wins whatever the order on the command line.
    if (args.has("--resume")) training.continueFromCheckpoint = true;
    if (args.has("--fresh")) training.continueFromCheckpoint = false;
    if (const std::string* word = args.value("--matcher")) {
        if (!parseMatcher(*word, sparse.matcher)) {
            error = "unknown matcher '" + *word + "'";
            return false;
        }
    }
    // The camera model is copied without any check.
    if (const std::string* model = args.value("--camera-model")) sparse.cameraModel = *model;
    readDoubleOption(args, "--fisheye-fov", ingest.fisheyeFieldOfView);
    readDoubleOption(args, "--hide-below", ingest.fisheyeMaskBelow);
    readDoubleOption(args, "--crop-bottom", ingest.fisheyeCropBottom);
    readDoubleOption(args, "--trim-edges", ingest.fisheyeEdgeMargin);
    readDoubleOption(args, "--crop-edges", ingest.fisheyeCropEdges);
    return true;
}

InputSource makeInput(const std::string& path, const std::string& kindWord) {
    InputSource input;
    input.path = std::filesystem::absolute(std::filesystem::path(path)).string();
    // Images is set first, so it remains the kind unless inputKindFromKey sets another one.
    input.kind = InputKind::Images;
    inputKindFromKey(kindWord, input.kind);
    return input;
}

const std::string& helpText() {
    // The text is built on the first call only; a static local's initialisation is thread-safe.
    static const std::string text = buildHelpText();
    return text;
}

std::string expandHome(const std::string& path) {
    // Only "~" or "~/…" is expanded; "~user/x" is returned unchanged. For example, with HOME
    // "/home/a", "~/scans" becomes "/home/a/scans", and an unset or empty HOME leaves the path as
    // it is.
    if (path.empty() || path[0] != '~') return path;
    if (path.size() > 1 && path[1] != '/') return path;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return path;
    return std::string(home) + path.substr(1);
}

}  // namespace tesk
