// How one COLMAP command runs: environment, logging, progress parsing, option probing and the GPU fallback.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "capture/ColmapRunner.h"
#include "capture/LogStore.h"
#include "capture/ProcessRunner.h"

namespace fs = std::filesystem;

namespace tesk {

namespace {

// Characters that may continue an option name after "--". The dot keeps a dotted name whole, so
// "--SiftExtraction.use_gpu arg" yields "SiftExtraction.use_gpu".
bool isOptionChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// The error_code overload makes a missing or unreadable path give false instead of throwing.
bool isDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// stepWithGpuFallback matches the exact text "Cancelled", and callers are promised it, so the
// message must stay as it is.
[[noreturn]] void throwCancelled() {
    throw std::runtime_error("Cancelled");
}

}  // namespace

// The numerator lies between the first '[' and the next '/'. The denominator runs from there to
// the next ',' or ']'. atof reads each prefix, so "[12/240]" gives 12/240 = 0.05 and "[300/240]"
// clamps to 1. A denominator that is zero, negative or unreadable (atof gives 0) yields none.
std::optional<double> bracketProgress(const std::string& line) {
    const size_t l = line.find('[');
    if (line.empty() || l == std::string::npos) return std::nullopt;
    const size_t s = line.find('/', l);
    if (s == std::string::npos) return std::nullopt;
    const size_t e = line.find_first_of(",]", s);
    if (e == std::string::npos) return std::nullopt;
    const double a = std::atof(line.substr(l + 1, s - l - 1).c_str());
    const double b = std::atof(line.substr(s + 1, e - s - 1).c_str());
    if (!(b > 0)) return std::nullopt;
    return std::clamp(a / b, 0.0, 1.0);
}

std::optional<double> mapperProgress(const std::string& line, int32_t imageCount) {
    const size_t at = line.find("Registering image #");
    if (at == std::string::npos) return std::nullopt;
    const size_t open = line.find('(', at);
    if (open == std::string::npos) return std::nullopt;
    // This reads the number inside the parentheses, not the one after '#'. For "Registering image
    // #7 (3)" with 10 images, n = 3 and the result is (3 + 1) / 10 = 0.4. With no digit after '(',
    // atof reads an empty string and n is 0.
    size_t digit = open;
    while (digit < line.size() && !(line[digit] >= '0' && line[digit] <= '9')) ++digit;
    const double n = std::atof(line.c_str() + digit);
    // With no image count there is no fraction to take, so any matching line reports the mapper as
    // complete.
    if (imageCount <= 0) return 1.0;
    return std::clamp((n + 1.0) / double(imageCount), 0.0, 1.0);
}

void addOption(std::vector<std::string>& args, const std::string& name, double value) {
    char text[32];
    // Fixed four decimals, so 0.05 is passed to COLMAP as "0.0500".
    std::snprintf(text, sizeof text, "%.4f", value);
    args.push_back(name);
    args.push_back(text);
}

// Scanning resumes two characters after each "--", so "--a --b" yields both names. A lone "--"
// inserts the empty string, which alone makes hasCommand true.
void parseHelpLine(const std::string& line, std::set<std::string>& names) {
    if (line.size() < 2) return;
    size_t from = 0;
    while (true) {
        const size_t at = line.find("--", from);
        if (at == std::string::npos) return;
        size_t end = at + 2;
        while (end < line.size() && isOptionChar(line[end])) ++end;
        names.insert(line.substr(at + 2, end - at - 2));
        from = at + 2;
    }
}

void ColmapRunner::step(const std::string& label, const std::vector<std::string>& args,
                        const ProgressFn& progress, const LineParser& parser) {
    if (log_) {
        const std::string shown = displayCommandLine("", args);
        // Drops the first character of what displayCommandLine returns for an empty program name,
        // so the log reads like a typed "colmap" command.
        log_->add(LogStore::kInfo, "$ colmap " + (shown.empty() ? shown : shown.substr(1)));
    }
    // A call with no fraction announces the step before COLMAP prints anything.
    progress(label, std::nullopt);

    ProcessOptions options;
    options.pathPrepend = tool_.runtimeDirs;
    options.cancel = cancel_;
    // Each runtime folder's sibling "plugins" folder is checked in order. A later existing one
    // overwrites an earlier one.
    for (const std::string& dir : tool_.runtimeDirs) {
        const fs::path plugins = fs::path(dir).parent_path() / "plugins";
        if (isDirectory(plugins)) options.env["QT_PLUGIN_PATH"] = plugins.string();
    }
    // COLMAP is a Qt program; without a display it aborts unless told to draw offscreen. A GPU attempt keeps
    // the caller's platform, since COLMAP's GPU code needs a real OpenGL context.
    if (!gpuStep_) options.env["QT_QPA_PLATFORM"] = "offscreen";
    // COLMAP's libraries log through glog, which otherwise leaves a file in /tmp for every run. Their info
    // lines are internal detail; warnings and errors come to us on the output pipe like the rest.
    options.env["GLOG_logtostderr"] = "1";
    options.env["GLOG_minloglevel"] = "1";

    // Every output line goes through handleOutputLine, which logs it, flags GPU failures and
    // reports progress.
    const ProcessResult result = runProcess(
        tool_.exe, args, [&](const std::string& line) { handleOutputLine(label, progress, parser, line); },
        options);
    // Cancellation is checked first, so a process ended by the flag reads as "Cancelled" rather
    // than as a non-zero exit.
    if (result.cancelled) throwCancelled();
    if (!result.started)
        throw std::runtime_error("Could not run COLMAP (" + tool_.exe + "): " + result.error);
    if (result.exitCode != 0) {
        std::string message = label + " failed (COLMAP exit code " + std::to_string(result.exitCode) + ")";
        const size_t first = result.tail.size() > 4 ? result.tail.size() - 4 : 0;
        for (size_t i = first; i < result.tail.size(); ++i) message += "\n" + result.tail[i];
        throw std::runtime_error(message);
    }
}

void ColmapRunner::handleOutputLine(const std::string& label, const ProgressFn& progress,
                                    const LineParser& parser, const std::string& line) {
    if (log_ && line.find("Elapsed time") == std::string::npos) log_->add(LogStore::kInfo, "  " + line);
    // Only during a GPU attempt do these messages mark failure. COLMAP may still exit with 0, and
    // stepWithGpuFallback then reruns the command on the CPU because of this flag.
    if (gpuStep_ && (line.find("Failed to create feature") != std::string::npos ||
                     line.find("Not enough GPU memory") != std::string::npos))
        gpuFailed_ = true;
    if (parser) {
        if (const std::optional<double> fraction = parser(line)) progress(label, fraction);
    }
}

// Parsed names are cached even when the probe timed out, failed to start or printed nothing, so
// each command is asked at most once. Candidates are tried in the caller's order.
std::string ColmapRunner::option(const std::string& command, const std::vector<std::string>& candidates) {
    auto entry = helpCache_.find(command);
    if (entry == helpCache_.end()) {
        // Checked before probing so a cancelled run starts no new process.
        if (cancel_ && cancel_->load()) throwCancelled();
        // The probe stops when the owner cancels or when COLMAP does not answer in time.
        std::set<std::string> names;
        ProcessOptions options;
        options.pathPrepend = tool_.runtimeDirs;
        options.cancel = cancel_;
        options.timeout = probeTimeout_;
        const ProcessResult result = runProcess(
            tool_.exe, {command, "-h"}, [&](const std::string& line) { parseHelpLine(line, names); },
            options);
        if (result.cancelled) throwCancelled();
        if (result.timedOut)
            logWarning("COLMAP did not answer \"" + command + " -h\" within " +
                       std::to_string(probeTimeout_.count() / 1000) +
                       " s; its options are taken as unknown.");
        entry = helpCache_.emplace(command, std::move(names)).first;
    }
    for (const std::string& candidate : candidates)
        if (entry->second.count(candidate)) return "--" + candidate;
    return "--" + (candidates.empty() ? std::string() : candidates.front());
}

bool ColmapRunner::hasCommand(const std::string& command) {
    // option always leaves a cache entry when it returns, so the lookup below never creates one.
    option(command, {"database_path"});
    return !helpCache_[command].empty();
}

void ColmapRunner::stepWithGpuFallback(const std::string& label, std::vector<std::string> args,
                                       size_t gpuIndex, const ProgressFn& progress,
                                       const LineParser& parser) {
    const std::string command = args.empty() ? std::string() : args[0];
    // A GPU attempt happens only when the flag is exactly "1". A command that already failed on
    // the GPU in this runner goes straight to the CPU.
    if (gpuIndex >= args.size() || args[gpuIndex] != "1") {
        step(label, args, progress, parser);
        return;
    }
    if (gpuFailedCommands_.count(command)) {
        args[gpuIndex] = "0";
        step(label, args, progress, parser);
        return;
    }
    // gpuStep_ makes step keep the caller's Qt platform and makes handleOutputLine watch for
    // failure lines. It is reset on every path out.
    gpuStep_ = true;
    gpuFailed_ = false;
    std::string error;
    try {
        step(label, args, progress, parser);
    } catch (const std::runtime_error& e) {
        // Cancellation is recognised by its message and passes through untouched, with no CPU
        // rerun.
        if (std::string(e.what()) == "Cancelled") {
            gpuStep_ = false;
            throw;
        }
        // COLMAP 3.8 built without CUDA aborts on a signal when asked for the GPU, printing none of the
        // failure lines; the exit code alone sends the command to the CPU.
        error = e.what();
        gpuFailed_ = true;
    } catch (...) {
        gpuStep_ = false;
        throw;
    }
    gpuStep_ = false;
    if (!gpuFailed_) return;
    gpuFailedCommands_.insert(command);
    if (log_) {
        // Only the first line of the error goes into the warning. It is empty when the failure
        // came from output lines while COLMAP still exited with 0.
        const std::string reason = error.empty() ? "" : " (" + error.substr(0, error.find('\n')) + ")";
        log_->add(LogStore::kWarning, "COLMAP could not use the GPU for " + command + reason +
                                          " — running it on the CPU instead.");
    }
    // The CPU rerun runs with gpuStep_ false, so offscreen drawing applies, and its errors
    // propagate as they are.
    args[gpuIndex] = "0";
    step(label, args, progress, parser);
}

}  // namespace tesk
