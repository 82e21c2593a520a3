#include "cli/ConsoleEntry.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/AppSettings.h"
#include "capture/FileAccess.h"
#include "capture/LogStore.h"
#include "capture/Project.h"
#include "capture/ProjectCreation.h"
#include "cli/CommandLine.h"
#include "cli/Instructions.h"
#include "cli/McpServer.h"
#include "cli/RunDriver.h"
#include "core/ColmapModel.h"
#include "core/SafeFile.h"
#include "core/Version.h"
#include "core/VulkanContext.h"
#include "engine/BatchQueue.h"
#include "engine/Engine.h"
#include "engine/Pipeline.h"

namespace tesk {

namespace {

namespace fs = std::filesystem;

int usageError(const std::string& message) {
    std::fprintf(stderr, "error: %s\n\n%s", message.c_str(), helpText().c_str());
    return 2;
}

int optionError(const std::string& message) {
    std::fprintf(stderr, "error: %s\n", message.c_str());
    return 2;
}

int failure(const std::string& message) {
    std::fprintf(stderr, "error: %s\n", message.c_str());
    return 1;
}

int instructionsCommand(int argc, char** argv) {
    const std::string& text = instructions();
    if (argc < 3) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    try {
        writeFileAtomically(argv[2], text);
    } catch (const std::exception&) {
        std::fprintf(stderr, "error: could not write %s\n", argv[2]);
        return 1;
    }
    return 0;
}

// A loader or instance failure is reported like every other error instead of ending the process.
int devicesCommand() {
    try {
        const std::vector<gs::DeviceInfo> devices = gs::listDevices();
        for (size_t i = 0; i < devices.size(); ++i)
            std::fprintf(stdout, "[%d] %s\n", static_cast<int>(i), gs::describeDevice(devices[i]).c_str());
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

// The absolute, normalised form of a path argument, without a separator at its end.
std::string absolutePath(const std::string& path) {
    std::string text = fs::absolute(fs::path(path)).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// A new project from the media arguments of `run`.
Project prepareRunProject(const ParsedArgs& args, const std::string& out, const std::string& ffmpegPath,
                          LogStore& log) {
    const std::string* kind = args.value("--kind");
    std::vector<InputSource> inputs;
    for (const std::string& arg : args.positionals) {
        // The throwing form: an error of the test itself (a folder we may not read) is reported as it is.
        if (!fs::exists(fs::path(arg))) throw std::runtime_error("No such file or folder: " + arg);
        const std::string path = absolutePath(arg);
        const std::vector<InputSource> found =
            kind ? std::vector<InputSource>{makeInput(path, *kind)} : inputsFromPath(path, ffmpegPath);
        for (const InputSource& input : found) {
            inputs.push_back(input);
            log.add(LogStore::kInfo,
                    "Input: " + input.path + " (" + std::string(inputKindLabel(input.kind)) + ")");
        }
    }
    if (inputs.empty()) throw std::runtime_error("No images or videos in " + args.positionals.front());
    return createProject(inputs, out, absolutePath(args.positionals.front()));
}

// The project of `train` and `import` (and the stage to start from): an existing project trained in place,
// or a new training-only project over a COLMAP dataset.
Project prepareExistingProject(const std::string& word, const ParsedArgs& args, const std::string& out,
                               Stage& from) {
    constexpr const char* kFromOnDataset = "--from needs a Corvantis project, not a dataset.";
    const std::string p = absolutePath(args.positionals.front());
    const bool importing = word == "import";
    if (importing && isProjectFolder(p))
        throw std::runtime_error(
            p + " is already a Corvantis project \xE2\x80\x94 use `train` to train it again.");
    const bool hasModel = !gs::colmap::findModelDir(p).empty();
    if (importing && hasModel && !isFolder((fs::path(p) / "images").string()))
        throw std::runtime_error("Found a model in " + p +
                                 " but no images/ beside it. Pass the folder that holds both images/ and the "
                                 "sparse model, not the model folder itself.");
    const std::string* fromWord = args.value("--from");
    Project project;
    if (!importing && isProjectFolder(p)) {
        project = Project::load(p);
        project.root = p;
    } else if (hasModel) {
        // Refused before the new project folder is made, so that the refusal leaves nothing behind.
        if (fromWord) throw std::runtime_error(kFromOnDataset);
        project = importColmapProject(p, out);
    } else {
        throw std::runtime_error(
            p + " is neither a Corvantis project nor a COLMAP dataset (images/ + sparse/0).");
    }
    from = Stage::Train;
    if (fromWord) {
        if (!project.externalDataset.empty()) throw std::runtime_error(kFromOnDataset);
        if (*fromWord == "frames") {
            from = Stage::Frames;
        } else if (*fromWord == "sparse") {
            from = Stage::Sparse;
        } else if (*fromWord == "train") {
            from = Stage::Train;
        } else {
            throw std::runtime_error("--from takes frames, sparse or train.");
        }
    }
    return project;
}

// run, train, import and batch: settings, log, GPU objects, the project, and the run itself.
int workingCommand(const std::string& word, const ParsedArgs& args) {
    // Usage errors in the options are found before anything is created: no GPU work and no project folder
    // for a mistyped word or count.
    {
        Project scratch;
        std::string error;
        if (!applyOptions(args, scratch, error)) return optionError(error);
    }

    AppSettings settings = AppSettings::load();
    if (const std::string* path = args.value("--colmap")) settings.colmapPath = *path;
    if (const std::string* path = args.value("--ffmpeg")) settings.ffmpegPath = *path;

    const std::string* outOption = args.value("--out");
    const std::string out = outOption && !outOption->empty() ? absolutePath(*outOption) : std::string();
    const bool json = args.has("--json");
    setQuiet(args.has("--quiet"));
    if (json) redirectStdoutForJson();

    LogStore log(5000);
    log.setEcho(true, quiet() ? LogStore::kWarning : LogStore::kInfo);
    InterruptGuard interrupts;

    try {
        gs::DeviceOptions options;
        options.presentation = false;
        const std::string* device = args.value("--device");
        options.deviceIndex =
            device ? static_cast<int32_t>(std::strtol(device->c_str(), nullptr, 10)) : settings.deviceIndex;
        gs::VulkanContext context(options);
        log.add(LogStore::kInfo, "GPU: " + gs::describeDevice(context.info()));
        Engine engine(context, &log);
        Pipeline pipeline(&engine, &log, &settings);
        std::unique_ptr<BatchQueue> queue;  // declared last: stopped and destroyed first

        if (word == "batch") {
            queue = std::make_unique<BatchQueue>();
            queue->load(absolutePath(args.positionals.front()));
            size_t count = 0;
            std::string destination;
            {
                std::lock_guard<std::mutex> lock(queue->mutex);
                count = queue->items.size();
                destination = queue->destination;
            }
            log.add(LogStore::kInfo,
                    "Batch: " + std::to_string(count) + " projects, writing to " + destination);
            queue->start(pipeline, engine, log);
            return driveBatch(*queue, pipeline, json);
        }

        Stage from = Stage::Frames;
        Project project = word == "run" ? prepareRunProject(args, out, settings.ffmpegPath, log)
                                        : prepareExistingProject(word, args, out, from);
        std::string error;
        if (!applyOptions(args, project, error)) return optionError(error);
        Project::save(project);
        log.add(LogStore::kInfo, "Project: " + project.root);
        pipeline.openProject(project);
        return drive(pipeline, engine, from, Stage::Train, json);
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

}  // namespace

int cliMain(int argc, char** argv) {
    // A reader that goes away (a closed pipe) must not kill a run that is exporting.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string word = argc >= 2 && argv[1] ? argv[1] : "help";

    if (word == "help" || word == "--help" || word == "-h") {
        std::fputs(helpText().c_str(), stdout);
        std::fflush(stdout);
        return 0;
    }
    if (word == "mcp") return serve();
    if (word == "instructions") return instructionsCommand(argc, argv);
    if (word == "version" || word == "--version") {
        std::fprintf(stdout, "Corvantis %s (Vulkan)\n", kVersion);
        std::fflush(stdout);
        return 0;
    }
    if (word == "devices") return devicesCommand();
    // Any other word would otherwise be taken for a path to import, after the GPU objects were made.
    if (word != "run" && word != "train" && word != "import" && word != "batch")
        return usageError("unknown command " + word);

    ParsedArgs args;
    std::string error;
    if (!parseArgs(argc, argv, args, error)) return usageError(error);
    if (args.positionals.empty()) return usageError(word + " needs a path");
    return workingCommand(word, args);
}

}  // namespace tesk
