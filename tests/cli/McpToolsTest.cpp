// The MCP tools' argument readers and the tools that need no GPU: descriptors, batch composition, project
// listing and summaries, and the checks that refuse a build before anything is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "capture/Project.h"
#include "cli/McpServer.h"
#include "core/Checkpoint.h"
#include "tests/support/TestSupport.h"

namespace tesk::mcp {
namespace {

namespace fs = std::filesystem;

// Replies to a tool call: the parsed value, or the failure text with `failed` set.
struct ToolReply {
    bool failed = false;
    std::string text;
    // Parses the whole text as JSON, so it only suits successful replies: failure replies carry
    // plain sentences and would throw here.
    json value() const { return json::parse(text); }
};

// Wraps one tools/call in a JSON-RPC 2.0 envelope with a fixed id of 1 and hands it straight to
// handleRequest, so no transport is involved.
ToolReply call(Server& server, const std::string& name, const json& args) {
    const json reply = server.handleRequest(json{{"jsonrpc", "2.0"},
                                                 {"id", 1},
                                                 {"method", "tools/call"},
                                                 {"params", {{"name", name}, {"arguments", args}}}});
    const json& result = reply.at("result");
    // isError is optional in the reply, so a result without it counts as success; only the first
    // content item's text is kept, and a reply lacking "result" or "content" makes at() throw and
    // fails the test.
    return ToolReply{result.value("isError", false), result.at("content").at(0).at("text")};
}

void writeModel(const fs::path& folder) {
    test::writeTextFile(folder / "cameras.txt", "1 PINHOLE 64 48 50 50 32 24\n");
    test::writeTextFile(folder / "images.txt", "1 1 0 0 0 0 0 0 1 view_00.png\n\n");
    test::writeTextFile(folder / "points3D.txt", "");
}

// Writes project.json alone, with no inputs and the vanilla technique; no dataset, frames or
// output folder exists yet, which the train and info tests depend on.
void writeProject(const fs::path& root, const std::string& name, int iterations = 7000) {
    test::writeTextFile(root / "project.json",
                        json{{"name", name},
                             {"inputs", json::array()},
                             {"training", {{"iterations", iterations}, {"technique", "vanilla"}}}}
                            .dump(2));
}

// Counts only the direct entries of folder; a missing or unreadable folder sets ec and gives 0
// instead of throwing.
size_t entryCount(const fs::path& folder) {
    size_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++count;
    return count;
}

// Each test gets its own temporary folder and a fresh Server, so no state carries over between
// tests.
class McpToolsTest : public ::testing::Test {
  protected:
    test::TempDir dir_{"mcp-tools"};
    Server server_;
};

// optionalInt truncates toward zero (2.9 gives 2, -7.5 gives -7), reads a leading number from a
// string ("42abc" gives 42), gives 0 for a string with no digits, clamps 1e12 to the largest int,
// and reports objects and missing keys as absent.
TEST(McpArguments, ReadersFollowTheirRules) {
    const json args{{"i", 2.9},     {"n", -7.5},   {"s", "42abc"}, {"x", "abc"},         {"b", true},
                    {"bs", "true"}, {"big", 1e12}, {"e", ""},      {"o", json::object()}};
    EXPECT_EQ(optionalInt(args, "i"), 2);
    EXPECT_EQ(optionalInt(args, "n"), -7);
    EXPECT_EQ(optionalInt(args, "s"), 42);
    EXPECT_EQ(optionalInt(args, "x"), 0);
    EXPECT_EQ(optionalInt(args, "big"), 2147483647);
    EXPECT_EQ(optionalInt(args, "o"), std::nullopt);
    EXPECT_EQ(optionalInt(args, "missing"), std::nullopt);
    // Only a real JSON boolean counts; the string "true" reads as false.
    EXPECT_TRUE(boolArg(args, "b"));
    EXPECT_FALSE(boolArg(args, "bs"));
    // An empty string and a value that is not a string both read as absent.
    EXPECT_EQ(optionalString(args, "e"), std::nullopt);
    EXPECT_EQ(optionalString(args, "i"), std::nullopt);

    // Technique names match without regard to case; an empty name means none was given, but any
    // other unknown name throws Failure with the message checked below.
    EXPECT_EQ(optionalTechnique(json{{"technique", "MCMC"}}), gs::Technique::MCMC);
    EXPECT_EQ(optionalTechnique(json{{"technique", "Vanilla"}}), gs::Technique::Vanilla);
    EXPECT_EQ(optionalTechnique(json{{"technique", ""}}), std::nullopt);
    try {
        optionalTechnique(json{{"technique", "fast"}});
        ADD_FAILURE() << "no failure";
    } catch (const Failure& f) {
        EXPECT_EQ(f.message, "technique must be \"vanilla\" or \"mcmc\".");
    }
}

TEST(McpArguments, PathsAreNormalised) {
    // HOME is set for this scope so that tilde expansion has a known result.
    test::ScopedEnv home("HOME", "/home/someone");
    // Paths come back absolute and lexically normalised: the tilde is expanded, "." and ".." are
    // resolved, and repeated and trailing slashes are dropped, though "/" stays as it is; a
    // relative path is joined to the current directory.
    EXPECT_EQ(optionalPath(json{{"p", "~/caps/x/"}}, "p"), "/home/someone/caps/x");
    EXPECT_EQ(optionalPath(json{{"p", "~"}}, "p"), "/home/someone");
    EXPECT_EQ(optionalPath(json{{"p", "/a/./b/../c//d///"}}, "p"), "/a/c/d");
    EXPECT_EQ(optionalPath(json{{"p", "/"}}, "p"), "/");
    EXPECT_EQ(optionalPath(json{{"p", "rel/x"}}, "p"), (fs::current_path() / "rel" / "x").string());
    try {
        // A value of the wrong type is reported as missing, with the same message as an absent
        // key.
        requirePath(json{{"media", 4}}, "media");
        ADD_FAILURE() << "no failure";
    } catch (const Failure& f) {
        EXPECT_EQ(f.message, "media is required");
    }
}

// The tool order is part of the contract: expected[i] is compared by position, so adding or
// reordering a tool means changing this table too. Every required key must also be declared under
// properties.
TEST(McpArguments, TenToolsInOrderWithSchemas) {
    const json tools = toolsList();
    const std::pair<const char*, json> expected[] = {
        {"corvantis_run", json::array({"media", "out"})},
        {"corvantis_import", json::array({"reconstruction", "out"})},
        {"corvantis_train", json::array({"project"})},
        {"corvantis_create_batch", json::array({"folder", "destination"})},
        {"corvantis_batch", json::array({"batch"})},
        {"corvantis_job_status", json::array({"job"})},
        {"corvantis_job_result", json::array({"job"})},
        {"corvantis_list_projects", json::array({"folder"})},
        {"corvantis_project_info", json::array({"project"})},
        {"corvantis_capture_advice", json::array()},
    };
    ASSERT_EQ(tools.size(), 10u);
    for (size_t i = 0; i < tools.size(); ++i) {
        EXPECT_EQ(tools[i].at("name"), expected[i].first);
        const json& schema = tools[i].at("inputSchema");
        EXPECT_EQ(schema.at("type"), "object");
        EXPECT_EQ(schema.at("required"), expected[i].second) << expected[i].first;
        for (const json& name : schema.at("required")) EXPECT_TRUE(schema.at("properties").contains(name));
    }
    // Only the run tool's technique enum is pinned here, in lower case.
    EXPECT_EQ(tools[0].at("inputSchema").at("properties").at("technique").at("enum"),
              json::array({"vanilla", "mcmc"}));
    // The capture advice must hold exactly seven entries.
    EXPECT_EQ(captureAdvice(true).at("advice").size(), 7u);
}

// Each refused call must fail with its exact message, the shared out folder must never be created,
// and the server must never have opened a GPU, which shows that every check runs before any device
// or disk work.
TEST_F(McpToolsTest, RefusedBuildsWriteNothing) {
    const fs::path out = dir_.path() / "out";
    const fs::path media = dir_.path() / "photos";
    test::writeTextFile(media / "a.jpg", "not really a picture");
    const fs::path dataset = dir_.path() / "dataset";
    writeModel(dataset / "sparse" / "0");
    fs::create_directories(dataset / "images");

    // The calls run while the array is built, in order. The dataset folder holds a model in
    // sparse/0 beside an empty images/, so run turns it away as a reconstruction, import accepts
    // its layout but not a bogus technique, and import given sparse/0 itself finds the model
    // without images/ next to it.
    const std::pair<ToolReply, std::string> cases[] = {
        {call(server_, "corvantis_run",
              json{{"media", media.string()}, {"out", out.string()}, {"technique", "x"}}),
         "technique must be \"vanilla\" or \"mcmc\"."},
        {call(server_, "corvantis_run", json{{"media", media.string()}}), "out is required"},
        {call(server_, "corvantis_run",
              json{{"media", (dir_.path() / "gone").string()}, {"out", out.string()}}),
         "No such file or folder: " + (dir_.path() / "gone").string()},
        {call(server_, "corvantis_run", json{{"media", dataset.string()}, {"out", out.string()}}),
         dataset.string() + " holds a COLMAP reconstruction \xE2\x80\x94 use corvantis_import for it."},
        {call(server_, "corvantis_import",
              json{{"reconstruction", dataset.string()}, {"out", out.string()}, {"technique", "turbo"}}),
         "technique must be \"vanilla\" or \"mcmc\"."},
        {call(server_, "corvantis_import",
              json{{"reconstruction", (dataset / "sparse" / "0").string()}, {"out", out.string()}}),
         "Found a model in " + (dataset / "sparse" / "0").string() +
             " but no images/ beside it. Pass the folder holding both images/ and the sparse model, not the "
             "model "
             "folder itself."},
        {call(server_, "corvantis_import", json{{"reconstruction", media.string()}, {"out", out.string()}}),
         "No COLMAP model in " + media.string() +
             " \xE2\x80\x94 expected cameras.bin in sparse/0 or beside it."},
        {call(server_, "corvantis_train", json{{"project", media.string()}}),
         media.string() + " is not a Corvantis project \xE2\x80\x94 no project.json. Use corvantis_run to "
                          "build one from media, "
                          "or corvantis_import for a reconstruction solved elsewhere."},
    };
    // Every case must report failure and match its message exactly.
    for (const auto& [reply, message] : cases) {
        EXPECT_TRUE(reply.failed);
        EXPECT_EQ(reply.text, message);
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(server_.hasGpu());
}

// Train's refusals come in order: no reconstruction, then resume without a checkpoint, then a
// checkpoint that disagrees with the request; project.json must stay byte-for-byte the same
// throughout.
TEST_F(McpToolsTest, TrainChecksTheProjectAndCheckpointBeforeWriting) {
    const fs::path root = dir_.path() / "proj_corvantis";
    writeProject(root, "proj", 500);
    const std::string before = test::readTextFile(root / "project.json");

    ToolReply reply = call(server_, "corvantis_train", json{{"project", root.string()}});
    EXPECT_EQ(reply.text, root.string() + " has no reconstruction to train from.");

    // With a model in place the first refusal no longer applies, so this call reaches the resume
    // check.
    writeModel(root / "dataset" / "sparse" / "0");
    reply = call(server_, "corvantis_train", json{{"project", root.string()}, {"resume", true}});
    EXPECT_EQ(reply.text, root.string() + " has no checkpoint to resume from; train without resume.");

    // One splat and its moments are enough, since the resume checks read only the header.
    gs::Splats splats;
    splats.resize(1);
    gs::AdamMoments moments;
    moments.resize(1);
    gs::CheckpointHeader header;
    header.technique = 1;  // MCMC
    header.step = 300;
    header.iterations = 300;
    fs::create_directories(root / "output");
    gs::writeCheckpoint(Project::checkpointPath(root.string()), header, splats, moments);

    // Iterations equal to the checkpoint step are refused, because 300 is not above 300. With 301
    // and no technique given, the project's saved vanilla clashes with the checkpoint's mcmc. A
    // bogus name fails on parsing before any comparison is made.
    const std::pair<json, std::string> cases[] = {
        {json{{"iterations", 300}, {"technique", "mcmc"}},
         "The checkpoint is already at step 300; pass iterations above that to continue it."},
        {json{{"iterations", 301}},
         "The checkpoint was trained with mcmc; resume with that technique, or train "
         "without resume."},
        {json{{"iterations", 301}, {"technique", "bogus"}}, "technique must be \"vanilla\" or \"mcmc\"."},
    };
    for (const auto& [extra, message] : cases) {
        // Each case starts from the project with resume set, and update() lays the extra keys over
        // it.
        json args{{"project", root.string()}, {"resume", true}};
        args.update(extra);
        reply = call(server_, "corvantis_train", args);
        EXPECT_TRUE(reply.failed);
        EXPECT_EQ(reply.text, message) << extra.dump();
    }
    EXPECT_EQ(test::readTextFile(root / "project.json"), before);
    EXPECT_FALSE(server_.hasGpu());
}

TEST_F(McpToolsTest, ProjectInfoReportsWhatIsOnDisk) {
    const fs::path root = dir_.path() / "garden_corvantis";
    writeProject(root, "garden", 9000);
    // The trailing slash is normalised away, so "project" comes back without it.
    json info = call(server_, "corvantis_project_info", json{{"project", root.string() + "/"}}).value();
    EXPECT_EQ(info.at("project"), root.string());
    EXPECT_EQ(info.at("name"), "garden");
    EXPECT_EQ(info.at("iterations"), 9000);
    EXPECT_EQ(info.at("technique"), "vanilla");
    EXPECT_EQ(info.at("frames"), 0);
    EXPECT_EQ(info.at("has_reconstruction"), false);
    // Files and metrics that are absent are left out of the reply instead of being set to null.
    for (const char* key : {"ply", "splats", "checkpoint", "training_log", "psnr", "ssim", "inputs"})
        EXPECT_FALSE(info.contains(key)) << key;

    // The newest run with held-out views counts, even when later runs had none.
    test::writeTextFile(
        root / "output" / "training.log",
        "held-out    PSNR 20.5 dB, SSIM 0.7, L1 0.1\nrun two\nheld-out    PSNR 24.81 dB, SSIM 0.8123, "
        "L1 0.02\nrun three without evaluation\n");
    // The log holds three runs; the result must be the 24.81 / 0.8123 line and not the first one
    // at 20.5 / 0.7, and the final run without evaluation must not clear it.
    info = call(server_, "corvantis_project_info", json{{"project", root.string()}}).value();
    EXPECT_EQ(info.at("training_log"), (root / "output" / "training.log").string());
    EXPECT_DOUBLE_EQ(info.at("psnr").get<double>(), 24.81);
    EXPECT_DOUBLE_EQ(info.at("ssim").get<double>(), 0.8123);

    // The frames of a project of two inputs lie in one sub-folder each.
    for (const char* frame : {"s01/f00001.jpg", "s01/f00002.jpg", "s02/f00001.jpg"})
        test::writeTextFile(root / "frames" / frame, "jpeg");
    // Frames are counted through the sub-folders: two in s01 plus one in s02 gives 3.
    info = call(server_, "corvantis_project_info", json{{"project", root.string()}}).value();
    EXPECT_EQ(info.at("frames"), 3);

    // A folder without project.json is a failure, not an empty summary.
    const ToolReply missing =
        call(server_, "corvantis_project_info", json{{"project", dir_.path().string()}});
    EXPECT_TRUE(missing.failed);
    EXPECT_EQ(missing.text, "No project.json in " + dir_.path().string());
}

// Of the five projects, only "one" and "six" should be listed: "inner" lies inside "one",
// ".hidden/two" sits under a hidden folder, and "seven" lies at the depth the inline comment gives
// as 7, one level past the search limit.
TEST_F(McpToolsTest, ListProjectsStopsAtDepthSevenAndInsideProjects) {
    const fs::path base = dir_.path() / "root";
    writeProject(base / "one", "one");
    writeProject(base / "one" / "inner", "inner");  // inside another project: not reported
    writeProject(base / ".hidden" / "two", "two");
    writeProject(base / "a/b/c/d/e/f/six", "six");        // depth 6
    writeProject(base / "a/b/c/d/e/f/g/seven", "seven");  // depth 7

    json listing = call(server_, "corvantis_list_projects", json{{"folder", base.string()}}).value();
    std::set<std::string> names;
    for (const json& project : listing.at("projects")) names.insert(project.at("name"));
    EXPECT_EQ(names, (std::set<std::string>{"one", "six"}));
    // The folder comes back normalised, as the caller gave it.
    EXPECT_EQ(listing.at("folder"), base.string());

    // A project folder searched itself is its own only entry.
    listing =
        call(server_, "corvantis_list_projects", json{{"folder", (base / "one" / "inner").string()}}).value();
    // Searching inside "one" starts at "inner" itself, so the rule against projects within
    // projects does not hide it here.
    ASSERT_EQ(listing.at("projects").size(), 1u);
    EXPECT_EQ(listing.at("projects").at(0).at("name"), "inner");

    // Only the text is checked for a missing folder.
    EXPECT_EQ(call(server_, "corvantis_list_projects", json{{"folder", (base / "nope").string()}}).text,
              "No such folder: " + (base / "nope").string());
}

// Of the four folders, only shoot1 should be queued: a_corvantis carries the project suffix,
// .cache is hidden, and proxies holds only an .LRV file.
TEST_F(McpToolsTest, CreateBatchQueuesCapturesAndKeepsUnfinishedQueues) {
    const fs::path captures = dir_.path() / "captures";
    for (const char* name : {"a_corvantis", ".cache", "shoot1"})
        test::writeTextFile(captures / name / "p.jpg", "x");
    test::writeTextFile(captures / "proxies" / "clip.LRV", "x");
    const fs::path destination = dir_.path() / "dest";

    // iterations of -3 should be raised to 1, and "MCMC" should be stored in lower case.
    ToolReply reply = call(server_, "corvantis_create_batch",
                           json{{"folder", captures.string()},
                                {"destination", destination.string()},
                                {"iterations", -3},
                                {"technique", "MCMC"}});
    ASSERT_FALSE(reply.failed) << reply.text;
    const json result = reply.value();
    EXPECT_EQ(result.at("projects"), 1);
    EXPECT_EQ(result.at("batch"), (destination / "batch.json").string());
    EXPECT_EQ(result.at("items").at(0).at("name"), "shoot1");
    EXPECT_EQ(result.at("items").at(0).at("iterations"), 1);
    EXPECT_EQ(result.at("items").at(0).at("technique"), "mcmc");
    EXPECT_EQ(entryCount(destination), 1u);  // batch.json only: nothing was built

    // The queue written above has work left: a second composition must not replace it.
    const std::string saved = test::readTextFile(destination / "batch.json");
    // A different folder but the same destination; the refusal reports progress as 0 of 1 built
    // and must leave the file untouched.
    reply = call(server_, "corvantis_create_batch",
                 json{{"folder", (captures / "shoot1").string()}, {"destination", destination.string()}});
    EXPECT_TRUE(reply.failed);
    EXPECT_EQ(reply.text, (destination / "batch.json").string() +
                              " holds a batch that has not finished (0 of 1 projects built). Pass it to "
                              "corvantis_batch to finish it, or choose another destination.");
    EXPECT_EQ(test::readTextFile(destination / "batch.json"), saved);

    // Once every item is finished, the file may be replaced.
    json doc = json::parse(saved);
    // Marking every item finished by hand is enough to make the queue replaceable.
    for (json& item : doc.at("items")) item["state"] = "finished";
    test::writeTextFile(destination / "batch.json", doc.dump(2));
    reply = call(server_, "corvantis_create_batch",
                 json{{"folder", (captures / "shoot1").string()}, {"destination", destination.string()}});
    EXPECT_FALSE(reply.failed) << reply.text;

    // An .LRV file alone counts as neither images nor video, so the composition is refused.
    EXPECT_EQ(call(server_, "corvantis_create_batch",
                   json{{"folder", (captures / "proxies").string()}, {"destination", destination.string()}})
                  .text,
              "Nothing to queue in " + (captures / "proxies").string() +
                  " \xE2\x80\x94 no images, video or reconstruction in it or the folders inside it.");
    // Composing batches never opened a GPU.
    EXPECT_FALSE(server_.hasGpu());
}

}  // namespace
}  // namespace tesk::mcp
