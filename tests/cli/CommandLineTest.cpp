// The parsing and option rules of the command line, in process.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/RunDriver.h"
#include "tests/support/Media.h"
#include "tests/support/TestSupport.h"

namespace tesk {
namespace {

// Gathers what parseArgs gives back so a test can check the success flag, the parsed words and the
// error text together.
struct Parsed {
    bool ok = false;
    ParsedArgs args;
    std::string error;
};

// Parses the words as if they followed "CorvantisCLI run".
Parsed parse(std::vector<std::string> words) {
    // parseArgs sees a full argv, so the program name and command word come first and the test
    // words start at index 2.
    words.insert(words.begin(), {"CorvantisCLI", "run"});
    std::vector<const char*> argv;
    // The pointers refer to the strings in words, which outlive the parseArgs call below.
    for (const std::string& w : words) argv.push_back(w.c_str());
    Parsed p;
    p.ok = parseArgs(static_cast<int>(argv.size()), argv.data(), p.args, p.error);
    return p;
}

TEST(CommandLine, CommandWordsAreExact) {
    // Each listed command word is accepted, while case changes, extra letters, the empty word and
    // dashed words are refused.
    for (const char* word : cliCommandWords) EXPECT_TRUE(isCliCommand(word)) << word;
    for (const char* word : {"Run", "RUN", "runs", "", "-help", "--Version", "frobnicate"})
        EXPECT_FALSE(isCliCommand(word)) << word;
}

TEST(CommandLine, ParsesPositionalsValuesAndFlags) {
    // A value option takes the next word whatever it looks like; a single dash is a path; the last
    // repetition wins.
    const Parsed p =
        parse({"a.mp4", "--out", "--json", "-v", "--iterations", "5", "--quiet", "--iterations", "9", "b"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.args.positionals, (std::vector<std::string>{"a.mp4", "-v", "b"}));
    ASSERT_NE(p.args.value("--out"), nullptr);
    EXPECT_EQ(*p.args.value("--out"), "--json");
    EXPECT_EQ(*p.args.value("--iterations"), "9");
    EXPECT_TRUE(p.args.has("--quiet"));
    // --json stays unset because it was consumed as the value of --out, not read as a flag.
    EXPECT_FALSE(p.args.has("--json"));
    EXPECT_EQ(p.args.value("--sh"), nullptr);

    const Parsed missing = parse({"a.mp4", "--frames"});
    EXPECT_FALSE(missing.ok);
    // A value option that ends the word list is a parse failure, not an empty value.
    EXPECT_EQ(missing.error, "--frames needs a value");
    const Parsed unknown = parse({"a.mp4", "--verbose", "x"});
    EXPECT_FALSE(unknown.ok);
    // An unknown double-dash word fails at parse time, before any option is applied.
    EXPECT_EQ(unknown.error, "unknown option --verbose");
}

TEST(CommandLine, ApplyOptionsSetsTheStageSettings) {
    const Parsed p = parse({"x",
                            "--technique",
                            "MCMC",
                            "--iterations",
                            "1500",
                            "--budget",
                            "250000",
                            "--resolution",
                            "800",
                            "--sh",
                            "2",
                            "--downscales",
                            "abc",
                            "--frames",
                            "40",
                            "--max-dimension",
                            "640",
                            "--splat",
                            "--no-eval",
                            "--gpu-sift",
                            "--cpu-matching",
                            "--mapper",
                            "global",
                            "--matcher",
                            "vocab",
                            "--camera-model",
                            "SIMPLE_RADIAL",
                            "--fisheye-fov",
                            "200.5",
                            "--hide-below",
                            "10",
                            "--crop-bottom",
                            "0.25",
                            "--trim-edges",
                            "0.1",
                            "--crop-edges",
                            "0.05"});
    ASSERT_TRUE(p.ok) << p.error;
    Project project;
    std::string error;
    ASSERT_TRUE(applyOptions(p.args, project, error)) << error;
    EXPECT_EQ(project.training.technique, gs::Technique::MCMC);
    EXPECT_EQ(project.training.iterations, 1500);
    EXPECT_EQ(project.training.splatBudget, 250000u);
    EXPECT_EQ(project.training.trainingResolution, 800);
    EXPECT_EQ(project.training.shDegree, 2);
    EXPECT_EQ(project.training.numDownscales, 0);  // not a number: 0, as the C library reads it
    EXPECT_EQ(project.ingest.targetFrameCount, 40);
    EXPECT_EQ(project.ingest.maxDimension, 640);
    EXPECT_TRUE(project.training.exportSplat);
    EXPECT_FALSE(project.training.evalMode);
    // --gpu-sift and --cpu-matching set two separate settings: useGPU on and gpuMatching off.
    EXPECT_TRUE(project.sparse.useGPU);
    EXPECT_FALSE(project.sparse.gpuMatching);
    EXPECT_EQ(project.sparse.mapper, MapperKind::Global);
    EXPECT_EQ(project.sparse.matcher, Matcher::VocabTree);
    EXPECT_EQ(project.sparse.cameraModel, "SIMPLE_RADIAL");
    EXPECT_DOUBLE_EQ(project.ingest.fisheyeFieldOfView, 200.5);
    EXPECT_DOUBLE_EQ(project.ingest.fisheyeMaskBelow, 10.0);
    EXPECT_DOUBLE_EQ(project.ingest.fisheyeCropBottom, 0.25);
    EXPECT_DOUBLE_EQ(project.ingest.fisheyeEdgeMargin, 0.1);
    EXPECT_DOUBLE_EQ(project.ingest.fisheyeCropEdges, 0.05);

    // Absent options leave the project as it was.
    Project before;
    // A non-default field shows that applyOptions keeps existing values rather than resetting to
    // defaults.
    before.training.iterations = 123;
    Project after = before;
    ASSERT_TRUE(applyOptions(parse({"x"}).args, after, error));
    // Project equality covers the whole project, so any field touched by an absent option would
    // fail here.
    EXPECT_EQ(after, before);
}

TEST(CommandLine, FreshWinsOverResumeInEitherOrder) {
    for (const auto& words : {std::vector<std::string>{"x", "--resume", "--fresh"},
                              std::vector<std::string>{"x", "--fresh", "--resume"}}) {
        Project project;
        // Starting from true shows that --fresh clears the setting, not merely that it was never
        // set.
        project.training.continueFromCheckpoint = true;
        std::string error;
        ASSERT_TRUE(applyOptions(parse(words).args, project, error));
        EXPECT_FALSE(project.training.continueFromCheckpoint);
    }
    Project project;
    std::string error;
    // Alone, --resume turns continuing from a checkpoint on.
    ASSERT_TRUE(applyOptions(parse({"x", "--resume"}).args, project, error));
    EXPECT_TRUE(project.training.continueFromCheckpoint);
}

TEST(CommandLine, RefusalsStopAtTheFirstBadOption) {
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    // 2147483648 is one past the largest 32-bit int and 18446744073709551616 one past the largest
    // 64-bit unsigned value, so both overflow; '1e3' and '' are refused because only plain digits
    // count. In the last case --matcher x comes first, yet the technique error is reported, so the
    // technique is checked before the matcher whatever the word order.
    const std::vector<Case> cases = {
        {{"--technique", "fast"}, "unknown technique 'fast' (vanilla or mcmc)"},
        {{"--mapper", "glomap"}, "--mapper takes incremental or global"},
        {{"--matcher", "fast"}, "unknown matcher 'fast'"},
        {{"--iterations", "abc"}, "--iterations takes a whole number of 0 or more, not 'abc'"},
        {{"--iterations", "-1"}, "--iterations takes a whole number of 0 or more, not '-1'"},
        {{"--iterations", "2147483648"}, "--iterations takes a whole number of 0 or more, not '2147483648'"},
        {{"--iterations", "1e3"}, "--iterations takes a whole number of 0 or more, not '1e3'"},
        {{"--iterations", ""}, "--iterations takes a whole number of 0 or more, not ''"},
        {{"--budget", "-1"}, "--budget takes a whole number of 0 or more, not '-1'"},
        {{"--budget", "18446744073709551616"},
         "--budget takes a whole number of 0 or more, not '18446744073709551616'"},
        // The first refusal in the order of application is reported.
        {{"--matcher", "x", "--technique", "y"}, "unknown technique 'y' (vanilla or mcmc)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = c.words;
        // A leading positional is added so every case parses, and only applyOptions can refuse it.
        words.insert(words.begin(), "x");
        const Parsed p = parse(words);
        ASSERT_TRUE(p.ok) << p.error;
        Project project;
        std::string error;
        // The expected message is streamed with a failure so the broken case can be identified.
        EXPECT_FALSE(applyOptions(p.args, project, error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
    // The largest counts are accepted.
    Project project;
    std::string error;
    ASSERT_TRUE(applyOptions(
        parse({"x", "--iterations", "2147483647", "--budget", "18446744073709551615"}).args, project, error));
    // The exact maximums, one below the overflow cases above, are stored unchanged.
    EXPECT_EQ(project.training.iterations, INT32_MAX);
    EXPECT_EQ(project.training.splatBudget, UINT64_MAX);
}

TEST(CommandLine, MakeInputTakesTheKindWord) {
    // A relative path becomes absolute; the kind word picks the input kind, and an unrecognised
    // word falls back to Images.
    const InputSource fisheye = makeInput("clip.insv", "fisheye");
    EXPECT_EQ(fisheye.kind, InputKind::DualFisheye);
    EXPECT_TRUE(std::filesystem::path(fisheye.path).is_absolute());
    EXPECT_EQ(makeInput("/a/b.mp4", "360").kind, InputKind::Video360);
    EXPECT_EQ(makeInput("/a/b.mp4", "bogus").kind, InputKind::Images);
}

TEST(CommandLine, HomeIsExpandedOnlyForTildeAndTildeSlash) {
    // ScopedEnv holds HOME at a fixed value while it is in scope, so the expected paths do not
    // depend on the machine.
    test::ScopedEnv home("HOME", "/home/tester");
    EXPECT_EQ(expandHome("~"), "/home/tester");
    EXPECT_EQ(expandHome("~/clips/a.mp4"), "/home/tester/clips/a.mp4");
    // Only a lone tilde or a leading tilde-slash is replaced; ~foo is not looked up as another
    // user's home.
    EXPECT_EQ(expandHome("~foo"), "~foo");
    EXPECT_EQ(expandHome("~foo/bar"), "~foo/bar");
    // A tilde in the middle of a path and the empty string are left alone.
    EXPECT_EQ(expandHome("/abs/~/x"), "/abs/~/x");
    EXPECT_EQ(expandHome(""), "");
}

TEST(CommandLine, HelpTextListsEveryOption) {
    const std::string& help = helpText();
    // rfind from position 0 can only match at the start, so this checks that the text begins with
    // the title line and, below, ends in a newline.
    EXPECT_EQ(help.rfind("Corvantis - 3D Gaussian Splatting from photos and video (Vulkan)\n", 0), 0u);
    EXPECT_EQ(help.back(), '\n');
    // Each option is looked up with its value placeholder as printed, so renaming a placeholder in
    // the help text fails here.
    for (const char* option : {"--out DIR",
                               "--technique vanilla|mcmc",
                               "--iterations N",
                               "--budget N",
                               "--resolution N",
                               "--sh N",
                               "--downscales N",
                               "--kind images|video|video360|dualfisheye",
                               "--frames N",
                               "--max-dimension N",
                               "--matcher exhaustive|sequential|vocab_tree",
                               "--camera-model NAME",
                               "--colmap PATH",
                               "--ffmpeg PATH",
                               "--device N",
                               "--fisheye-fov DEG",
                               "--hide-below DEG",
                               "--crop-bottom F",
                               "--trim-edges F",
                               "--crop-edges F",
                               "--from frames|sparse",
                               "--mapper incremental|global",
                               "--splat",
                               "--no-eval",
                               "--gpu-sift",
                               "--resume",
                               "--fresh",
                               "--json",
                               "--quiet",
                               "--cpu-matching"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    // Option explanations start in one column.
    EXPECT_NE(help.find("\n  --iterations N             default 7000; 15000-30000 for a final result\n"),
              std::string::npos);
}

}  // namespace
}  // namespace tesk
