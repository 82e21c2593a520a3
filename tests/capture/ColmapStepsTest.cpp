/*
 * Tests the pieces ColmapRunner is built from, without a full run. The pieces are the parsers that
 * turn COLMAP output lines into progress fractions, the help-line parser and option formatting,
 * and crop plans. They also include option probing with its cache, timeout and cancellation, and
 * how a single step reports failures, sets the environment and falls back from GPU to CPU. The
 * fixture writes small bash scripts that record their arguments and print whatever each test
 * needs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "capture/ColmapRunner.h"
#include "capture/LogStore.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace tesk;
using namespace tesk::test;

namespace {

// A stand-in for COLMAP: a bash script with the given body, made executable.
std::string writeScript(const fs::path& path, const std::string& body) {
    writeTextFile(path, "#!/bin/bash\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
}

ToolLocation fakeTool(const std::string& exe) {
    return ToolLocation{exe, {}, "PATH"};
}

// A level below 0 returns every entry; otherwise only entries at that level are returned.
std::vector<std::string> texts(const LogStore& log, int level = -1) {
    std::vector<std::string> out;
    for (const LogEntry& e : log.entries())
        if (level < 0 || e.level == level) out.push_back(e.text);
    return out;
}

// The fraction comes from the first [a/b] in the line, with spaces allowed. A value above 1 is
// clamped, as [7/5] gives 1.0. A non-numeric part gives 0, as [x/4] does. A zero denominator, a
// missing closing bracket or no brackets at all give no value.
TEST(ColmapProgress, BracketFractions) {
    const struct {
        const char* line;
        std::optional<double> expected;
    } cases[] = {
        {"Processed file [12/240]", 0.05},
        {"Matching block [3/10, 7/10]", 0.3},
        {"[5/0]", std::nullopt},
        {"", std::nullopt},
        {"no brackets 3/4", std::nullopt},
        {"[3 of 4]", std::nullopt},
        {"[7/5]", 1.0},
        {"[x/4]", 0.0},
        {"[ 2/ 8]", 0.25},
        {"[2/8", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = bracketProgress(c.line);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.line;
        if (got) {
            EXPECT_NEAR(*got, *c.expected, 1e-12) << c.line;
        }
    }
}

// The fraction is (count in parentheses + 1) / total, clamped to 1. For example, (19 + 1) / 40 =
// 0.5, and a total of 0 gives 1.0. Unparsable text counts as 0, so (0 + 1) / 10 = 0.1. A line
// without the parenthesised count, or not about registering, gives nothing.
TEST(ColmapProgress, MapperFractions) {
    EXPECT_DOUBLE_EQ(*mapperProgress("Registering image #57 (19)", 40), 0.5);
    EXPECT_DOUBLE_EQ(*mapperProgress("I1214 Registering image #3 (45)", 40), 1.0);
    EXPECT_DOUBLE_EQ(*mapperProgress("Registering image #3 (1)", 0), 1.0);
    EXPECT_DOUBLE_EQ(*mapperProgress("Registering image #3 (abc)", 10), 0.1);
    EXPECT_FALSE(mapperProgress("Registering image #3", 40));
    EXPECT_FALSE(mapperProgress("Bundle adjustment (19)", 40));
}

TEST(ColmapProgress, HelpLinesAndOptionText) {
    std::set<std::string> names;
    // Each "--" is followed by a name made of letters, digits, underscores and dots. A bare "--"
    // adds the empty name, while a single "-" adds nothing.
    parseHelpLine("  --ImageReader.camera_model arg (=SIMPLE_RADIAL)", names);
    parseHelpLine("  -h [ --help ] ", names);
    parseHelpLine("--a_1 and --b.c, then -- nothing", names);
    parseHelpLine("-", names);
    EXPECT_EQ(names, (std::set<std::string>{"ImageReader.camera_model", "help", "a_1", "b.c", ""}));

    std::vector<std::string> args;
    // Values are written with four decimals, so 0.125 becomes "0.1250". A huge value must still
    // fit in 31 characters.
    addOption(args, "--roi_min_x", 0.125);
    addOption(args, "--big", 1e30);
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[1], "0.1250");
    EXPECT_EQ(args[2], "--big");
    EXPECT_LE(args[3].size(), 31u);
}

TEST(ColmapProgress, CropPlans) {
    using Args = std::vector<std::string>;
    // The first argument is the bottom crop and the second the edge crop. An edge of 0.35 comes
    // back as 0.125. A bottom of 0.5 gives roi_max_y 0.5, and the x range becomes 0.125 to 0.875.
    CropPlan plan = ColmapRunner::cropOptions(0.5, 0.35);
    EXPECT_DOUBLE_EQ(plan.edge, 0.125);
    EXPECT_DOUBLE_EQ(plan.bottom, 0.5);
    EXPECT_EQ(plan.args, (Args{"--roi_min_x", "0.1250", "--roi_max_x", "0.8750", "--roi_min_y", "0.1250",
                               "--roi_max_y", "0.5000"}));
    plan = ColmapRunner::cropOptions(0, 0);
    EXPECT_TRUE(plan.args.empty());
    plan = ColmapRunner::cropOptions(0.2, 0.1);
    EXPECT_DOUBLE_EQ(plan.edge, 0.1);
    EXPECT_EQ(plan.args, (Args{"--roi_min_x", "0.1000", "--roi_max_x", "0.9000", "--roi_min_y", "0.1000",
                               "--roi_max_y", "0.8000"}));
    // After clamping, only the bottom crop is left, so only roi_max_y appears.
    plan = ColmapRunner::cropOptions(0.9, -1);  // clamped to 0.5 and 0
    EXPECT_DOUBLE_EQ(plan.bottom, 0.5);
    EXPECT_EQ(plan.args, (Args{"--roi_max_y", "0.5000"}));
}

class ColmapStepTest : public ::testing::Test {
  protected:
    TempDir dir_{"tesk-colmapstep"};
    LogStore log_;
    ProgressLog progress_;
    std::atomic<bool> cancel_{false};
    // Declared after dir_, because its initialiser reads dir_.
    fs::path calls_ = dir_ / "calls.txt";

    // The script's first line appends its arguments to calls.txt, and the given body runs after
    // it.
    ColmapRunner runner(const std::string& body) {
        return ColmapRunner(
            fakeTool(writeScript(dir_ / "colmap", "echo \"$*\" >> '" + calls_.string() + "'\n" + body)),
            &log_, &cancel_, nullptr);
    }
    std::vector<std::string> calls() {
        std::vector<std::string> lines;
        std::istringstream in(readTextFile(calls_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

// option() returns the first candidate that the command's -h lists. When none is listed, or the
// probe fails, it returns the first candidate. The single recorded call shows that help is probed
// only once per command.
TEST_F(ColmapStepTest, OptionNamesFollowWhatHelpLists) {
    auto only = runner("echo '  --SiftExtraction.use_gpu arg (=1)'\n");
    EXPECT_EQ(only.option("feature_extractor", {"FeatureExtraction.use_gpu", "SiftExtraction.use_gpu"}),
              "--SiftExtraction.use_gpu");
    EXPECT_EQ(only.option("feature_extractor",
                          {"FeatureExtraction.max_image_size", "SiftExtraction.max_image_size"}),
              "--FeatureExtraction.max_image_size");                         // neither listed: the first
    EXPECT_EQ(calls(), (std::vector<std::string>{"feature_extractor -h"}));  // probed once

    auto both = runner("echo '  --SiftExtraction.use_gpu arg'; echo '  --FeatureExtraction.use_gpu arg'\n");
    EXPECT_EQ(both.option("feature_extractor", {"FeatureExtraction.use_gpu", "SiftExtraction.use_gpu"}),
              "--FeatureExtraction.use_gpu");

    auto failing = runner("echo 'ERROR: Command not recognized'; exit 1\n");
    EXPECT_EQ(failing.option("feature_extractor", {"FeatureExtraction.use_gpu", "SiftExtraction.use_gpu"}),
              "--FeatureExtraction.use_gpu");
    EXPECT_FALSE(failing.hasCommand("feature_extractor"));

    // A missing executable, with null log and cancel pointers, still answers with the first
    // candidate and reports the command as absent.
    ColmapRunner missing(fakeTool((dir_ / "nothing-here").string()), nullptr, nullptr, nullptr);
    EXPECT_EQ(missing.option("mapper", {"Mapper.a", "Mapper.b"}), "--Mapper.a");
    EXPECT_FALSE(missing.hasCommand("mapper"));
}

// A probe that outlives the 300 ms timeout falls back to the first candidate and logs one level-1
// entry.
TEST_F(ColmapStepTest, ProbesTimeOutAndCanBeCancelled) {
    auto slow = runner("sleep 20\n");
    slow.setProbeTimeout(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(slow.option("mapper", {"Mapper.x"}), "--Mapper.x");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_EQ(texts(log_, 1).size(), 1u);

    // Cancelling during a probe throws "Cancelled". The result is not cached, so the later
    // hasCommand probes again and, with cancel_ still set, throws again.
    auto cancelled = runner("sleep 20\n");
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel_ = true;
    });
    try {
        cancelled.option("mapper", {"Mapper.x"});
        ADD_FAILURE() << "not cancelled";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cancelled");
    }
    canceller.join();
    EXPECT_THROW(cancelled.hasCommand("mapper"), std::runtime_error);  // not cached as empty
}

// The installed COLMAP 3.8: SiftExtraction.* names, no global mapper.
TEST(ColmapRealHelp, Colmap38OptionNames) {
    // Needs an installed COLMAP found by findColmap.
    const ToolLocation tool = findColmap("");
    ASSERT_FALSE(tool.exe.empty());
    ColmapRunner runner(tool, nullptr, nullptr, nullptr);
    EXPECT_EQ(runner.option("feature_extractor", {"FeatureExtraction.use_gpu", "SiftExtraction.use_gpu"}),
              "--SiftExtraction.use_gpu");
    EXPECT_EQ(runner.option("feature_extractor",
                            {"SiftExtraction.max_num_features", "FeatureExtraction.max_num_features"}),
              "--SiftExtraction.max_num_features");
    EXPECT_EQ(runner.option("matches_importer", {"FeatureMatching.use_gpu", "SiftMatching.use_gpu"}),
              "--SiftMatching.use_gpu");
    EXPECT_TRUE(runner.hasCommand("mapper"));
    EXPECT_FALSE(runner.hasCommand("global_mapper"));
    EXPECT_FALSE(runner.hasCommand("view_graph_calibrator"));
}

TEST_F(ColmapStepTest, FailureKeepsTheLastFourLines) {
    // The error message keeps the last four output lines, including "Elapsed time". The log keeps
    // every line except the elapsed-time one, each indented by two spaces.
    auto r = runner("for i in 1 2 3 4 5 6 7; do echo \"line $i\"; done\necho 'Elapsed time: 0.1'\nexit 1\n");
    try {
        r.step("Solving cameras", {"mapper", "--x", "a b"}, progress_.fn(), {});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "Solving cameras failed (COLMAP exit code 1)\nline 5\nline 6\nline 7\nElapsed time: 0.1");
    }
    const auto lines = texts(log_);
    ASSERT_FALSE(lines.empty());
    // The logged command quotes the argument that contains a space.
    EXPECT_EQ(lines[0], "$ colmap mapper --x \"a b\"");
    EXPECT_EQ(lines[1], "  line 1");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "  Elapsed time: 0.1"), 0);
    ASSERT_FALSE(progress_.calls.empty());
    EXPECT_EQ(progress_.calls[0].first, "Solving cameras");
    // The first progress call carries the step label with no fraction.
    EXPECT_FALSE(progress_.calls[0].second);

    ColmapRunner missing(fakeTool((dir_ / "no-colmap").string()), nullptr, nullptr, nullptr);
    try {
        missing.step("Extracting features", {"feature_extractor"}, progress_.fn(), {});
        FAIL();
    } catch (const std::runtime_error& e) {
        // A missing executable gives an error that starts with "Could not run COLMAP (path): ".
        EXPECT_EQ(
            std::string(e.what()).rfind("Could not run COLMAP (" + (dir_ / "no-colmap").string() + "): ", 0),
            0u)
            << e.what();
    }
}

TEST_F(ColmapStepTest, EnvironmentAndProgress) {
    const fs::path d = dir_ / "D";
    for (const char* sub : {"lib", "bin", "plugins"}) fs::create_directories(d / sub);
    const fs::path env = dir_ / "env.txt";
    const std::string exe =
        writeScript(dir_ / "colmap", "echo \"$QT_QPA_PLATFORM|$QT_PLUGIN_PATH|$PATH\" > '" + env.string() +
                                         "'\necho 'Processed file [1/4]'\n"
                                         "echo 'Processed file [4/4]'\n");
    // QT_QPA_PLATFORM is set to offscreen. QT_PLUGIN_PATH becomes the plugins folder found beside
    // the listed lib and bin folders. The three folders are put in front of PATH.
    ColmapRunner r(ToolLocation{exe, {(d / "lib").string(), (d / "bin").string(), d.string()}, "settings"},
                   &log_, &cancel_, nullptr);
    r.step("Extracting features", {"feature_extractor"}, progress_.fn(), bracketProgress);
    const std::string seen = readTextFile(env);
    EXPECT_EQ(seen.substr(0, seen.find('|')), "offscreen");
    // D/lib and D/bin lead to D/plugins; D itself would lead to a plugins folder beside D, which is missing.
    EXPECT_NE(seen.find("|" + (d / "plugins").string() + "|" + (d / "lib").string() + ":" +
                        (d / "bin").string() + ":" + d.string() + ":"),
              std::string::npos)
        << seen;
    // Three calls: the initial label, then 1/4 = 0.25, then 4/4 = 1.0.
    ASSERT_EQ(progress_.calls.size(), 3u);
    EXPECT_EQ(progress_.calls[1].second, 0.25);
    EXPECT_EQ(progress_.calls[2].second, 1.0);
}

// A GPU-failure line in the output makes the command run again with use_gpu 0. The second
// stepWithGpuFallback goes straight to the CPU, and the warning is logged only once.
TEST_F(ColmapStepTest, GpuFailureLinesSendTheCommandToTheCpu) {
    auto r = runner("if [[ \"$*\" == *'use_gpu 1'* ]]; then echo 'Not enough GPU memory'; fi\nexit 0\n");
    const std::vector<std::string> args{"feature_extractor", "--SiftExtraction.use_gpu", "1"};
    r.stepWithGpuFallback("Extracting features", args, 2, progress_.fn(), {});
    r.stepWithGpuFallback("Extracting features", args, 2, progress_.fn(), {});
    EXPECT_EQ(calls(), (std::vector<std::string>{"feature_extractor --SiftExtraction.use_gpu 1",
                                                 "feature_extractor --SiftExtraction.use_gpu 0",
                                                 "feature_extractor --SiftExtraction.use_gpu 0"}));
    EXPECT_EQ(texts(log_, 1),
              (std::vector<std::string>{
                  "COLMAP could not use the GPU for feature_extractor — running it on the CPU instead."}));
}

// An abort makes the step fail with exit code 134. A GPU attempt retries on the CPU, and the
// warning quotes that failure.
TEST_F(ColmapStepTest, SignalExitOfAGpuAttemptFallsBackToTheCpu) {
    // What COLMAP 3.8 without CUDA does when asked for the GPU: Qt aborts.
    auto r = runner(
        "if [[ \"$*\" == *'use_gpu 1'* ]]; then echo 'qt.qpa.xcb: could not connect to display'; "
        "kill -ABRT $$; fi\nexit 0\n");
    r.stepWithGpuFallback("Matching features", {"exhaustive_matcher", "--SiftMatching.use_gpu", "1"}, 2,
                          progress_.fn(), {});
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls().back(), "exhaustive_matcher --SiftMatching.use_gpu 0");
    EXPECT_EQ(texts(log_, 1),
              (std::vector<std::string>{
                  "COLMAP could not use the GPU for exhaustive_matcher (Matching features failed "
                  "(COLMAP exit code 134)) — running it on the CPU instead."}));
    // Not a GPU run: no retry, the error goes to the caller.
    auto plain = runner("exit 3\n");
    EXPECT_THROW(
        plain.stepWithGpuFallback("Matching features", {"exhaustive_matcher", "--SiftMatching.use_gpu", "0"},
                                  2, progress_.fn(), {}),
        std::runtime_error);
}

// Cancelling a GPU attempt throws "Cancelled" without a CPU retry or a warning, so colmap is
// called only once.
TEST_F(ColmapStepTest, CancellingAGpuAttemptDoesNotRetry) {
    auto r = runner("sleep 20\n");
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel_ = true;
    });
    try {
        r.stepWithGpuFallback("Extracting features", {"feature_extractor", "--SiftExtraction.use_gpu", "1"},
                              2, progress_.fn(), {});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cancelled");
    }
    canceller.join();
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_TRUE(texts(log_, 1).empty());
}

}  // namespace
