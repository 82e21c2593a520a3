#pragma once
// The MCP server: JSON-RPC 2.0 over standard input and output, one compact message per line, through which
// an AI assistant starts builds as jobs, polls them and reads projects and training logs. Requests are
// answered one at a time on the main thread; a job's work runs on one job thread. The GPU objects are made
// only when the first job starts, so everything else works on a machine without a usable GPU.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "capture/AppSettings.h"
#include "capture/LogStore.h"
#include "cli/Instructions.h"
#include "core/TrainConfig.h"
#include "engine/BatchQueue.h"
#include "engine/Pipeline.h"

namespace tesk {

class Engine;
namespace gs {
class VulkanContext;
}

// The whole server: serves standard input until it ends, then stops a running job and returns 0.
int serve();

namespace mcp {

using json = nlohmann::json;

// The server's error record: becomes a tool result with isError set, a -32602 error of resources/read or
// resources/list, or a failed job. Deliberately not a std::exception.
struct Failure {
    std::string message;
};

// ---- Transport (McpServer.cpp) ----

inline constexpr const char* kServerName = "corvantis";
inline constexpr const char* kFallbackProtocol = "2024-11-05";
// A request line longer than this is refused unread (-32600), so a runaway client cannot exhaust memory.
inline constexpr std::size_t kMaxLineBytes = 4u << 20;
// Replies are written in pieces of at most this size.
inline constexpr std::size_t kWriteChunkBytes = 1u << 20;

json resultReply(const json& id, json result);
json errorReply(const json& id, int code, const std::string& message);

// The compact text of one message and its line feed; invalid UTF-8 inside strings becomes U+FFFD.
std::string messageLine(const json& value);
// Writes one message line to the reply channel; a failed write ends the message silently.
void writeMessage(const json& value);
// "[corvantis] <text>" on standard error, in one write.
void mcpLog(const std::string& text);

// Splits a descriptor's bytes into lines with a bounded buffer.
class LineReader {
  public:
    enum class Result { Line, Oversized, End };

    LineReader(int fd, std::size_t maxBytes);
    // The next line without its line feed; Oversized once the rest of a too-long line has been skipped;
    // End at the end of input or a read error (a last line without a line feed is still returned first).
    Result next(std::string& line);

  private:
    bool fill();

    int fd_;
    std::size_t maxBytes_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool ended_ = false;
};

// ---- Tool arguments and descriptors (McpTools.cpp) ----

json toolsList();
// Non-empty JSON string members only.
std::optional<std::string> optionalString(const json& args, const std::string& key);
// "~" under the home folder, then absolute and lexically normal, without trailing separators.
std::optional<std::string> optionalPath(const json& args, const std::string& key);
// optionalPath, or Failure "<key> is required".
std::string requirePath(const json& args, const std::string& key);
// Numbers truncated toward zero and clamped to 32 bits; strings read like atoi; anything else absent.
std::optional<int32_t> optionalInt(const json& args, const std::string& key);
bool boolArg(const json& args, const std::string& key);
// Failure "technique must be \"vanilla\" or \"mcmc\"." for a word parseTechnique does not know.
std::optional<gs::Technique> optionalTechnique(const json& args);
// A folder holding a COLMAP model, or directly an image or a video that is not an .lrv proxy.
bool isCaptureFolder(const std::string& folder);
json captureAdvice(bool aerial);

// ---- Resources and project summaries (McpResources.cpp) ----

std::string fileUri(const std::string& path);
std::string decodeFileUri(const std::string& uri);
json logResource(const std::string& logPath);
// The summary of a project folder; errors of Project::load propagate.
json projectInfo(const std::string& root);

// ---- The server and its jobs (McpJobs.cpp, McpTools.cpp, McpResources.cpp) ----

struct Job {
    std::string id;       // "job-" and 8 lower-case hexadecimal digits
    std::string kind;     // "run", "import", "train" or "batch"
    std::string project;  // project root, or a batch's destination
    std::string state;    // "running", then "finished" or "failed"
    std::string detail;   // empty while running
    std::chrono::steady_clock::time_point start;
    json result = json::object();
};

using JobWork = std::function<json()>;

class Server {
  public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The reply to one request; null when nothing is to be written.
    json handleRequest(const json& request);

    json callTool(const std::string& name, const json& args);
    json listLogs(const json& params);
    json readLog(const json& params);
    json jobStatus(const json& args, bool withResult);
    // Stops a running job (batch stop, pipeline cancel, training stop) and joins the job thread.
    void stopWork();

    // Whether the Vulkan context, engine and pipeline exist.
    bool hasGpu() const { return engine_ != nullptr; }

  private:
    json runCapture(const json& args);
    json runImport(const json& args);
    json runTrain(const json& args);
    json runBatch(const json& args);
    json createBatch(const json& args);
    json listProjects(const json& args);

    // Failure naming the running job, when there is one. Build tools call it before they write anything.
    void refuseWhileRunning(bool batch = false);
    void refuseWhileRunningLocked(bool batch = false) const;
    void ensureGpu();
    json startJob(const std::string& kind, const std::string& project, JobWork work);
    void runJob(const std::string& id, const JobWork& work);
    json drive(Stage from);
    json batchWork();
    json jobSummary(const Job& job) const;

    AppSettings settings_;
    LogStore log_;
    std::unique_ptr<gs::VulkanContext> context_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<Pipeline> pipeline_;
    BatchQueue batch_;
    mutable std::mutex jobsMutex_;
    std::map<std::string, Job> jobs_;
    std::string currentJob_;
    std::thread worker_;
    std::atomic<bool> workerDone_{true};  // the job thread has recorded its outcome
};

}  // namespace mcp
}  // namespace tesk
