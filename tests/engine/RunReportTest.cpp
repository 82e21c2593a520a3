// The run report's text, its appending to training.log, and reading the held-out scores back.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/VulkanContext.h"
#include "engine/RunReport.h"
#include "tests/support/TestSupport.h"

using namespace tesk;
using namespace tesk::test;

namespace {

// A finished MCMC job that fills every field a report line reads.
TrainJob reportJob() {
    TrainJob job;
    job.label = "garden";
    job.config.technique = gs::Technique::MCMC;
    job.config.iterations = 7000;
    job.config.splatBudget = 250000;
    job.config.numDownscales = 2;
    job.config.shDegree = 3;
    job.trainingResolution = 1600;
    return job;
}

// A Done status with held-out scores and an export path, so every optional line appears in the
// block.
TrainStatus doneStatus() {
    TrainStatus s;
    s.state = TrainState::Done;
    s.step = 7000;
    s.splats = 250000;
    s.seconds = 612.97;
    s.msPerStep = 87.5625;
    s.hasHeldOut = true;
    s.heldOutPsnr = 27.123456f;
    s.heldOutSsim = 0.8912345f;
    s.heldOutL1 = 0.0312345f;
    s.heldOutViews = 3;
    s.exportPath = "/p/garden_corvantis/output/scene.ply";
    return s;
}

// Only writeTrainingReport uses this device; it prints it through gs::describeDevice, and
// trainingReportText takes a device string directly.
gs::DeviceInfo device() {
    gs::DeviceInfo info;
    info.name = "Test GPU";
    info.apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 255);
    info.deviceLocalBytes = 8ull << 30;
    info.subgroupSize = 32;
    return info;
}

}  // namespace

// The report text gets the device text and the time from its caller, so each expected block
// matches exactly. Seconds are cut to whole numbers (612.97 gives 612, 0.99 gives 0), and the
// scores keep six significant digits (27.123456 gives 27.1235, 0.8912345 gives 0.891235).
TEST(RunReport, BlockLayout) {
    struct Case {
        const char* name;
        TrainJob job;
        TrainStatus status;
        std::string expected;
    };
    std::vector<Case> cases;

    cases.push_back({"done with every line", reportJob(), doneStatus(),
                     "==== 2026-01-02 03:04:05  garden\n"
                     "result      Done\n"
                     "technique   MCMC\n"
                     "steps       7000 of 7000\n"
                     "splats      250000 (budget 250000)\n"
                     "duration    612 s (87.5625 ms/step)\n"
                     "resolution  1600, 2 coarse-to-fine levels, SH degree 3\n"
                     "held-out    PSNR 27.1235 dB, SSIM 0.891235, L1 0.0312345 over 3 views\n"
                     "device      GPU\n"
                     "scene       /p/garden_corvantis/output/scene.ply\n"
                     "\n"});

    // Resumed and stopped, native size, no budget, no held-out views, no PLY, no label.
    TrainJob resumed = reportJob();
    // An empty label leaves the header line ending with the two spaces after the time.
    resumed.label.clear();
    resumed.config.technique = gs::Technique::Vanilla;
    // A zero budget drops the "(budget ...)" part, and with no held-out scores and no export path
    // the held-out and scene lines are left out.
    resumed.config.splatBudget = 0;
    resumed.config.numDownscales = 0;
    resumed.config.shDegree = 1;
    // A training resolution of 0 is printed as "native".
    resumed.trainingResolution = 0;
    TrainStatus stopped;
    stopped.state = TrainState::Stopped;
    stopped.step = 3000;
    // A non-zero startStep adds "(continued from step 2000)"; in the next case startStep 0 leaves
    // it out.
    stopped.startStep = 2000;
    stopped.splats = 12;
    stopped.seconds = 0.99;
    stopped.msPerStep = 0.0;
    cases.push_back({"resumed and stopped", resumed, stopped,
                     "==== 2026-01-02 03:04:05  \n"
                     "result      Stopped\n"
                     "technique   Vanilla\n"
                     "steps       3000 of 7000 (continued from step 2000)\n"
                     "splats      12\n"
                     "duration    0 s (0 ms/step)\n"
                     "resolution  native, 0 coarse-to-fine levels, SH degree 1\n"
                     "device      GPU\n"
                     "\n"});

    TrainJob negative = resumed;
    // A negative resolution also prints "native", the same as 0.
    negative.trainingResolution = -5;
    TrainStatus tiny = stopped;
    tiny.startStep = 0;
    // A very small ms/step is printed in exponent form (1.5e-07) rather than rounded to 0.
    tiny.msPerStep = 1.5e-7;
    cases.push_back({"tiny and negative values", negative, tiny,
                     "==== 2026-01-02 03:04:05  \n"
                     "result      Stopped\n"
                     "technique   Vanilla\n"
                     "steps       3000 of 7000\n"
                     "splats      12\n"
                     "duration    0 s (1.5e-07 ms/step)\n"
                     "resolution  native, 0 coarse-to-fine levels, SH degree 1\n"
                     "device      GPU\n"
                     "\n"});

    // Every case uses the same device text and time, so the blocks differ only by what the job and
    // status hold.
    for (const Case& c : cases)
        EXPECT_EQ(trainingReportText(c.job, c.status, "GPU", "2026-01-02 03:04:05"), c.expected) << c.name;
}

// Three blocks are appended to one file. The third has no held-out line, so heldOutMetrics returns
// the second block's 30.5 and 0.93: the newest held-out line in the file wins.
TEST(RunReport, AppendsBlocksAndTheNewestHeldOutLineWins) {
    TempDir dir("run-report");
    TrainJob job = reportJob();
    job.reportPath = (dir.path() / "training.log").string();

    // A missing file gives empty scores rather than an error.
    EXPECT_FALSE(heldOutMetrics(job.reportPath).psnr.has_value());  // no file yet

    writeTrainingReport(device(), job, doneStatus());
    TrainStatus better = doneStatus();
    better.heldOutPsnr = 30.5f;
    better.heldOutSsim = 0.93f;
    writeTrainingReport(device(), job, better);
    TrainStatus noEval = doneStatus();
    noEval.hasHeldOut = false;
    writeTrainingReport(device(), job, noEval);

    const std::string text = readTextFile(job.reportPath);
    size_t blocks = 0;
    // Each block starts with "==== ", so counting them counts the appended blocks.
    for (size_t at = text.find("==== "); at != std::string::npos; at = text.find("==== ", at + 1)) ++blocks;
    EXPECT_EQ(blocks, 3u);
    EXPECT_NE(text.find("device      " + gs::describeDevice(device()) + "\n"), std::string::npos) << text;
    // Every block ends with an empty line, and the file begins with a header, so nothing comes
    // before the first block.
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    EXPECT_EQ(text.find("==== "), 0u);

    const HeldOutMetrics metrics = heldOutMetrics(job.reportPath);
    ASSERT_TRUE(metrics.psnr && metrics.ssim);
    EXPECT_DOUBLE_EQ(*metrics.psnr, 30.5);
    EXPECT_DOUBLE_EQ(*metrics.ssim, 0.93);
}

// Neither a path in a missing folder nor an empty path throws, and the missing folder is not
// created.
TEST(RunReport, UnwritablePlacesAreSkippedSilently) {
    TempDir dir("run-report");
    TrainJob job = reportJob();
    job.reportPath = (dir.path() / "missing-folder" / "training.log").string();
    writeTrainingReport(device(), job, doneStatus());  // the folder is not created
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing-folder"));
    job.reportPath.clear();
    writeTrainingReport(device(), job, doneStatus());
}

// Only lines that start at their first character with "held-out" count, and the last such line
// wins. PSNR and SSIM are read each on their own and stay empty when absent. In the fourth case
// the CRLF line is read, the indented one is ignored, and "held-outX" still matches, giving 25 and
// 0.8.
TEST(RunReport, HeldOutMetricsReadsOnlyWhatTheLineHolds) {
    TempDir dir("run-report");
    const auto file = dir.path() / "training.log";
    struct Case {
        const char* text;
        std::optional<double> psnr, ssim;
    };
    const std::vector<Case> cases = {
        {"result      Done\n", std::nullopt, std::nullopt},
        {"held-out    PSNR 21.5 dB\n", 21.5, std::nullopt},
        {"held-out    SSIM 0.5, L1 0.1\n", std::nullopt, 0.5},
        {"held-out    PSNR 20 dB, SSIM 0.7\r\n  held-out PSNR 99\nheld-outX PSNR 25 SSIM 0.8\n", 25.0, 0.8},
        {" held-out    PSNR 20 dB\n", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        writeTextFile(file, c.text);
        const HeldOutMetrics m = heldOutMetrics(file.string());
        EXPECT_EQ(m.psnr, c.psnr) << c.text;
        EXPECT_EQ(m.ssim, c.ssim) << c.text;
    }
}

// The batch queue's proof that a killed run completed: what the newest block says, and nothing when that
// block's append was cut short.
TEST(RunReport, LastRunReportReadsTheNewestWrittenBlock) {
    TempDir dir("run-report");
    TrainJob job = reportJob();
    job.reportPath = (dir.path() / "training.log").string();
    // Without a file there is no last run to report.
    EXPECT_FALSE(lastRunReport(job.reportPath).has_value()) << "no file";

    writeTrainingReport(device(), job, doneStatus());
    TrainStatus stopped;
    stopped.state = TrainState::Stopped;
    stopped.step = 3000;
    stopped.startStep = 2000;
    stopped.splats = 12;
    // This stopped block has no held-out line, so its summary has no PSNR, even though the older
    // block has one.
    writeTrainingReport(device(), job, stopped);
    std::optional<RunReportSummary> last = lastRunReport(job.reportPath);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->result, "Stopped");
    EXPECT_EQ(last->step, 3000);
    // The iteration count comes from the job's 7000, while the step comes from the status.
    EXPECT_EQ(last->iterations, 7000);
    EXPECT_EQ(last->splats, 12u);
    EXPECT_FALSE(last->heldOutPsnr.has_value()) << "an older block's scores are not this run's";

    writeTrainingReport(device(), job, doneStatus());
    last = lastRunReport(job.reportPath);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->result, "Done");
    EXPECT_EQ(last->step, 7000);
    EXPECT_EQ(last->iterations, 7000);
    EXPECT_EQ(last->splats, 250000u);
    ASSERT_TRUE(last->heldOutPsnr.has_value());
    EXPECT_NEAR(*last->heldOutPsnr, 27.123456, 1e-4);

    // A kill during the append: the newest block never reached its closing empty line.
    const std::string full = readTextFile(job.reportPath);
    // Cutting the newest block before its held-out line leaves a header with no closing empty
    // line; lastRunReport then returns nothing instead of falling back to the older complete
    // block.
    const std::string block = trainingReportText(job, doneStatus(), "GPU", "2026-01-02 03:04:05");
    writeTextFile(job.reportPath, full + block.substr(0, block.find("held-out")));
    EXPECT_FALSE(lastRunReport(job.reportPath).has_value());
}
