// A batch killed with SIGKILL while it builds its second item, at random moments and at each point between
// the second item's export and its "finished" record: batch.json always parses, the finished item stays
// finished, and a second run skips it and builds the rest without leaving a project folder that batch.json
// does not name.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>

#include "engine/BatchQueue.h"
#include "tests/engine/PipelineFixture.h"

extern char** environ;

namespace tesk::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The batch runner as a child process with its output in `logFile`, with `extraEnv` ("NAME=value") added to
// this process's environment.
pid_t startRunner(const std::string& batchFile, const std::string& logFile,
                  const std::vector<std::string>& extraEnv = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const std::string program = TESK_BATCH_RUNNER;
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(batchFile.c_str()),
                               nullptr};
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (const std::string& e : extraEnv) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The exit status of the child, or -1 when it did not end within `seconds` (it is then killed).
int waitRunner(pid_t pid, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::set<std::string> projectFolders(const fs::path& folder) {
    std::set<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (isProjectFolder(e.path().string())) found.insert(e.path().string());
    return found;
}

// Every project folder in the destination is named by an item.
void expectNoOrphans(const BatchQueue& queue) {
    std::set<std::string> named;
    for (const BatchItem& item : queue.items)
        if (!item.projectRoot.empty()) named.insert(item.projectRoot);
    for (const std::string& folder : projectFolders(queue.destination))
        EXPECT_TRUE(named.count(folder)) << folder << " is not named in batch.json";
}

// A queue of three imports of `dataset`, saved in `destination`.
void saveThreeItems(const fs::path& destination, const std::string& dataset, int32_t secondIterations) {
    BatchQueue queue;
    queue.destination = destination.string();
    for (int i = 0; i < 3; ++i) {
        BatchItem item;
        item.colmapImport = dataset;
        useTinyTraining(item.training, i == 1 ? secondIterations : 40);
        queue.items.push_back(item);
    }
    queue.save();
}

// The vertex count in a PLY file's header; -1 when there is none.
long long plyVertexCount(const std::string& path) {
    const std::string text = readTextFile(path);
    const size_t at = text.find("element vertex ");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + 15);
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class BatchQueueResumeTest : public PipelineTest {};

// Killed at each point from the second item's export to its "finished" record. The run is its item's result
// once its checkpoint or run report proves it complete: the rerun records it as a normal finish would and
// trains nothing. Before that, the rerun trains the item again in the same folder.
TEST_F(BatchQueueResumeTest, KilledBetweenTheExportAndTheFinishedRecord) {
    struct Case {
        const char* point;
        bool trainedAgain;
        bool withPsnr;  // the note names the held-out PSNR
    };
    const Case cases[] = {
        {"scene", true, true},         // scene.ply written, nothing proves the run complete
        {"checkpoint", false, false},  // the checkpoint proves it; the report with the scores is not written
        {"outcome", false, true},      // the run report proves it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        const fs::path destination = dir_.path() / c.point;
        const std::string batchFile = (destination / "batch.json").string();
        const std::string heldFile = (dir_.path() / (std::string(c.point) + ".held")).string();
        const std::string firstLog = (dir_.path() / (std::string(c.point) + "-first.log")).string();
        const std::string rerunLog = (dir_.path() / (std::string(c.point) + "-rerun.log")).string();
        saveThreeItems(destination, datasetDir(), 40);

        const pid_t pid = startRunner(batchFile, firstLog,
                                      {"TESK_RUNNER_HOLD=" + std::string(c.point) + ":1",
                                       "TESK_RUNNER_HELD=" + heldFile});
        ASSERT_GT(pid, 0);
        // Held at the point, unless the runner ended without reaching it.
        int status = 0;
        bool ended = false;
        const bool reached = waitUntil(
                                 [&] {
                                     if (fs::exists(heldFile)) return true;
                                     ended = waitpid(pid, &status, WNOHANG) == pid;
                                     return ended;
                                 },
                                 180.0) &&
                             !ended;
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(reached) << "the runner did not stop at the point\n" << readTextFile(firstLog);

        BatchQueue killed;
        ASSERT_NO_THROW(killed.load(batchFile));
        ASSERT_EQ(killed.items.size(), 3u);
        EXPECT_EQ(killed.items[0].state, BatchItemState::Finished);
        EXPECT_NE(killed.items[1].state, BatchItemState::Finished);
        const std::string secondRoot = killed.items[1].projectRoot;
        ASSERT_TRUE(fs::is_regular_file(Project::scenePlyPath(secondRoot))) << secondRoot;
        const auto sceneTime = fs::last_write_time(Project::scenePlyPath(secondRoot));
        expectNoOrphans(killed);

        const pid_t rerun = startRunner(batchFile, rerunLog);
        ASSERT_GT(rerun, 0);
        EXPECT_EQ(waitRunner(rerun, 240.0), 0) << readTextFile(rerunLog);
        const std::string rerunText = readTextFile(rerunLog);
        BatchQueue resumed;
        ASSERT_NO_THROW(resumed.load(batchFile));
        ASSERT_EQ(resumed.items.size(), 3u);
        for (const BatchItem& item : resumed.items) EXPECT_EQ(item.state, BatchItemState::Finished) << item.note;
        EXPECT_EQ(resumed.items[1].projectRoot, secondRoot);
        expectNoOrphans(resumed);
        EXPECT_EQ(projectFolders(destination).size(), 3u);
        EXPECT_EQ(occurrences(rerunText, "Batch: building scene (1 of 3)"), 0u) << rerunText;
        EXPECT_EQ(occurrences(rerunText, "Batch: building scene (2 of 3)"), c.trainedAgain ? 1u : 0u)
            << rerunText;
        EXPECT_EQ(occurrences(rerunText, "Batch: building scene (3 of 3)"), 1u) << rerunText;

        const std::string note = resumed.items[1].note;
        if (!c.trainedAgain) {
            EXPECT_EQ(fs::last_write_time(Project::scenePlyPath(secondRoot)), sceneTime) << "trained again";
            EXPECT_EQ(occurrences(rerunText, "Batch: scene was already built in " + secondRoot), 1u)
                << rerunText;
            // The note a normal finish gives: the scene's splat count and the PSNR the run logged.
            const std::string splats = std::to_string(plyVertexCount(Project::scenePlyPath(secondRoot)));
            if (c.withPsnr) {
                const std::string firstText = readTextFile(firstLog);
                const std::regex heldOut(R"(Held-out views \(\d+\): PSNR (\d+\.\d\d) dB)");
                std::string psnr;
                for (std::sregex_iterator it(firstText.begin(), firstText.end(), heldOut), end; it != end; ++it)
                    psnr = (*it)[1];
                EXPECT_EQ(note, splats + " splats - PSNR " + psnr + " dB");
            } else {
                EXPECT_EQ(note, splats + " splats");
            }
        } else {
            EXPECT_TRUE(std::regex_match(note, std::regex(R"(\d+ splats - PSNR \d+\.\d\d dB)"))) << note;
        }
        if (HasFailure()) return;
    }
}

TEST_F(BatchQueueResumeTest, KilledDuringTheSecondItemResumes) {
    std::random_device device;
    const unsigned seed = device();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path destination = dir_.path() / ("round" + std::to_string(round));
        const std::string batchFile = (destination / "batch.json").string();
        const std::string logFile = (dir_.path() / ("runner" + std::to_string(round) + ".log")).string();
        // The second item is the longest, so that the kill lands in it.
        saveThreeItems(destination, datasetDir(), 100);

        const pid_t pid = startRunner(batchFile, logFile);
        ASSERT_GT(pid, 0);
        // Item 2 has begun once item 1 reads "finished"; every read must parse.
        bool parsed = true;
        const bool second = waitUntil(
            [&] {
                try {
                    const json doc = json::parse(readTextFile(batchFile));
                    return doc.at("items").at(0).at("state") == "finished";
                } catch (const std::exception& e) {
                    parsed = false;
                    ADD_FAILURE() << "batch.json did not parse: " << e.what();
                    return true;
                }
            },
            120.0);
        ASSERT_TRUE(parsed);
        ASSERT_TRUE(second) << readTextFile(logFile);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);

        BatchQueue killed;
        ASSERT_NO_THROW(killed.load(batchFile));
        ASSERT_EQ(killed.items.size(), 3u);
        EXPECT_EQ(killed.destination, destination.string());
        EXPECT_EQ(killed.items[0].state, BatchItemState::Finished);
        EXPECT_NE(killed.items[2].state, BatchItemState::Finished);
        if (killed.items[1].state == BatchItemState::Finished)
            std::fprintf(stderr, "note: round %d was killed after item 2 had finished\n", round);
        const std::string firstRoot = killed.items[0].projectRoot;
        ASSERT_TRUE(fs::is_regular_file(Project::scenePlyPath(firstRoot)));
        const auto firstTime = fs::last_write_time(Project::scenePlyPath(firstRoot));
        expectNoOrphans(killed);

        // The rerun skips item 1 and builds the rest.
        const pid_t rerun = startRunner(batchFile, logFile);
        ASSERT_GT(rerun, 0);
        EXPECT_EQ(waitRunner(rerun, 240.0), 0) << readTextFile(logFile);
        BatchQueue resumed;
        ASSERT_NO_THROW(resumed.load(batchFile));
        ASSERT_EQ(resumed.items.size(), 3u);
        for (const BatchItem& item : resumed.items) {
            EXPECT_EQ(item.state, BatchItemState::Finished) << item.note;
            EXPECT_TRUE(fs::is_regular_file(Project::scenePlyPath(item.projectRoot))) << item.projectRoot;
        }
        EXPECT_EQ(resumed.items[0].projectRoot, firstRoot);
        EXPECT_EQ(fs::last_write_time(Project::scenePlyPath(firstRoot)), firstTime)
            << "item 1 was built again";
        expectNoOrphans(resumed);
        EXPECT_EQ(projectFolders(destination).size(), 3u);
        if (HasFailure()) {
            std::fprintf(stderr, "%s\n", readTextFile(logFile).c_str());
            return;
        }
    }
}

}  // namespace
}  // namespace tesk::test
