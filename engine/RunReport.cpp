/*
 * Writes and reads the plain-text training report. trainingReportText formats one block,
 * writeTrainingReport appends it to the job's report file, and heldOutMetrics and lastRunReport
 * parse that file back. A block opens with a "==== " line, holds values after labels padded to 12
 * columns and ends with a blank line; the readers match exactly these prefixes, so a label changed
 * in the writer must change in the parsers too. Numbers are written in the classic locale and read
 * back with strtod and strtoll.
 */
#include "engine/RunReport.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <locale>
#include <sstream>
#include <vector>

#include "core/VulkanContext.h"
#include "engine/Engine.h"

namespace tesk {

namespace {

std::string localTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct, so concurrent callers do not share the static buffer
    // that std::localtime uses.
    localtime_r(&now, &local);
    char text[32];
    // strftime returns 0 when the text does not fit, and the time is then left empty.
    if (std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local) == 0) return {};
    return text;
}

}  // namespace

std::string trainingReportText(const TrainJob& job, const TrainStatus& status, const std::string& device,
                               const std::string& time, const std::string& note) {
    std::ostringstream out;
    // Floats are written as a default stream writes them, whatever locale the process runs under.
    out.imbue(std::locale::classic());
    // The "==== " prefix is what lastRunReport looks for to begin a block.
    out << "==== " << time << "  " << job.label << "\n";
    out << "result      " << trainStateText(status.state) << "\n";
    out << "technique   " << gs::techniqueName(job.config.technique) << "\n";
    out << "steps       " << status.step << " of " << job.config.iterations;
    // A startStep of 0 marks a run that did not resume, and the note is left out.
    if (status.startStep >= 1) out << " (continued from step " << status.startStep << ")";
    out << "\n";
    out << "splats      " << status.splats;
    if (job.config.splatBudget != 0) out << " (budget " << job.config.splatBudget << ")";
    out << "\n";
    out << "duration    " << static_cast<long long>(status.seconds) << " s (" << status.msPerStep
        << " ms/step)\n";
    out << "resolution  ";
    // Any value below 1 is reported as native resolution.
    if (job.trainingResolution < 1)
        out << "native";
    else
        out << job.trainingResolution;
    out << ", " << job.config.numDownscales << " coarse-to-fine levels, SH degree " << job.config.shDegree
        << "\n";
    if (!note.empty()) out << "note        " << note << "\n";
    if (status.hasHeldOut)
        out << "held-out    PSNR " << status.heldOutPsnr << " dB, SSIM " << status.heldOutSsim << ", L1 "
            << status.heldOutL1 << " over " << status.heldOutViews << " views\n";
    out << "device      " << device << "\n";
    if (!status.exportPath.empty()) out << "scene       " << status.exportPath << "\n";
    // The blank line closes the block; lastRunReport accepts only a closed block.
    out << "\n";
    return out.str();
}

void writeTrainingReport(const gs::DeviceInfo& device, const TrainJob& job, const TrainStatus& status,
                         const std::string& note) {
    if (job.reportPath.empty()) return;
    // Append mode lets the file gather one block per run; a file that cannot be opened skips the
    // report without error.
    std::ofstream file(job.reportPath, std::ios::out | std::ios::app);
    if (!file) return;
    file << trainingReportText(job, status, gs::describeDevice(device), localTimeText(), note);
}

void writeTrainingReport(const Engine& engine, const TrainJob& job, const TrainStatus& status,
                         const std::string& note) {
    writeTrainingReport(engine.context().info(), job, status, note);
}

namespace {

// The scores of one "held-out" line. strtod reads each number the way the report wrote it: the C locale of a
// program that never sets one.
HeldOutMetrics heldOutOfLine(const std::string& line) {
    HeldOutMetrics metrics;
    if (const size_t at = line.find("PSNR "); at != std::string::npos)
        metrics.psnr = std::strtod(line.c_str() + at + 5, nullptr);
    if (const size_t at = line.find("SSIM "); at != std::string::npos)
        metrics.ssim = std::strtod(line.c_str() + at + 5, nullptr);
    return metrics;
}

}  // namespace

HeldOutMetrics heldOutMetrics(const std::string& logPath) {
    HeldOutMetrics metrics;
    std::ifstream file(logPath);
    if (!file) return metrics;
    std::string line, last;
    bool found = false;
    while (std::getline(file, line)) {
        // Only the last held-out line in the whole file counts, whichever block it belongs to.
        if (line.compare(0, 8, "held-out") == 0) {
            last = line;
            found = true;
        }
    }
    return found ? heldOutOfLine(last) : metrics;
}

std::optional<RunReportSummary> lastRunReport(const std::string& logPath) {
    std::ifstream file(logPath);
    if (!file) return std::nullopt;
    std::vector<std::string> block;
    bool inBlock = false;
    bool closed = false;
    std::string line;
    while (std::getline(file, line)) {
        // Each header discards the block gathered so far, so the last header in the file decides
        // the result.
        if (line.compare(0, 5, "==== ") == 0) {
            block.clear();
            inBlock = true;
            closed = false;
        } else if (inBlock && !closed) {
            if (line.empty())
                closed = true;
            else
                block.push_back(line);
        }
    }
    // If the last block has no closing blank line, nothing is returned, even when an earlier block
    // was complete.
    if (!inBlock || !closed) return std::nullopt;

    RunReportSummary summary;
    // Each value follows its 12-column label; numbers are read as the report wrote them (C locale).
    for (const std::string& text : block) {
        if (text.compare(0, 12, "result      ") == 0) {
            summary.result = text.substr(12);
        } else if (text.compare(0, 12, "steps       ") == 0) {
            char* end = nullptr;
            // Example: "steps       1500 of 30000 (continued from step 900)" gives step 1500, and
            // end then points at " of ", so iterations is 30000.
            summary.step = std::strtoll(text.c_str() + 12, &end, 10);
            if (std::strncmp(end, " of ", 4) == 0) summary.iterations = std::strtoll(end + 4, nullptr, 10);
        } else if (text.compare(0, 12, "splats      ") == 0) {
            summary.splats = std::strtoull(text.c_str() + 12, nullptr, 10);
        } else if (text.compare(0, 8, "held-out") == 0) {
            summary.heldOutPsnr = heldOutOfLine(text).psnr;
        }
    }
    return summary;
}

}  // namespace tesk
