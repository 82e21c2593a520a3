// The MCP server's dispatch and transport pieces, without a GPU: replies to every kind of request, the
// resource reader's refusals, message lines and the bounded line reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "cli/McpServer.h"
#include "tests/support/TestSupport.h"

namespace tesk::mcp {
namespace {

namespace fs = std::filesystem;

// Builds a JSON-RPC 2.0 request; params defaults to an empty object so tests can leave it out.
json request(const json& id, const std::string& method, const json& params = json::object()) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

// Every tool call uses id 1 and puts the tool name and its arguments in params, in the form
// tools/call reads.
json toolCall(Server& server, const std::string& name, const json& args) {
    return server.handleRequest(request(1, "tools/call", json{{"name", name}, {"arguments", args}}));
}

// Returns the text of the first content item; at throws if any level is missing, which fails the
// test.
std::string toolText(const json& reply) {
    return reply.at("result").at("content").at(0).at("text");
}

// Each test gets its own temporary folder and a fresh Server, so no state carries over between
// tests.
class McpDispatchTest : public ::testing::Test {
  protected:
    test::TempDir dir_{"mcp-dispatch"};
    Server server_;
};

TEST_F(McpDispatchTest, RequestShapesGetTheirReplies) {
    // A message that is not a JSON object gets -32600, the JSON-RPC invalid request code, with a
    // null id since none can be read.
    EXPECT_EQ(server_.handleRequest(7), errorReply(nullptr, -32600, "Invalid request"));
    EXPECT_EQ(server_.handleRequest(json::array()), errorReply(nullptr, -32600, "Invalid request"));
    // Notifications are never answered, whatever the method, and start nothing.
    EXPECT_TRUE(server_.handleRequest(json{{"method", "ping"}}).is_null());
    EXPECT_TRUE(
        server_
            .handleRequest(json{{"method", "tools/call"},
                                {"params", {{"name", "corvantis_run"}, {"arguments", json::object()}}}})
            .is_null());
    // An id with no method is answered with -32601 and an empty method name.
    EXPECT_EQ(server_.handleRequest(json{{"id", 3}}), errorReply(3, -32601, "Unknown method: "));
    EXPECT_EQ(server_.handleRequest(request("x", "tools/lisst")),
              errorReply("x", -32601, "Unknown method: tools/lisst"));
    // A method that is not a string is an invalid request rather than an unknown method.
    EXPECT_EQ(server_.handleRequest(json{{"id", 4}, {"method", 12}}),
              errorReply(4, -32600, "Invalid request"));
    // An id that is present but null still makes a request, unlike a missing id, so ping gets an
    // empty result.
    EXPECT_EQ(server_.handleRequest(request(nullptr, "ping")), resultReply(nullptr, json::object()));
    EXPECT_EQ(server_.handleRequest(request(5, "resources/templates/list")),
              resultReply(5, json{{"resourceTemplates", json::array()}}));
    // hasGpu stays false after all of these requests.
    EXPECT_FALSE(server_.hasGpu());
}

TEST_F(McpDispatchTest, InitializeEchoesKnownVersionsAndFallsBackOtherwise) {
    // Known versions are echoed back; an unknown string, a number and a missing field all get the
    // oldest listed version.
    const std::pair<json, std::string> cases[] = {
        {json{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
        {json{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
        {json{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
        {json{{"protocolVersion", "2025-11-25"}}, "2024-11-05"},
        {json{{"protocolVersion", 20250618}}, "2024-11-05"},
        {json::object(), "2024-11-05"},
    };
    for (const auto& [params, expected] : cases) {
        const json reply = server_.handleRequest(request(1, "initialize", params));
        const json& result = reply.at("result");
        EXPECT_EQ(result.at("protocolVersion"), expected) << params.dump();
        EXPECT_EQ(result.at("serverInfo"), (json{{"name", "corvantis"}, {"version", "1.1.3"}}));
        EXPECT_EQ(result.at("capabilities"),
                  (json{{"resources", json::object()}, {"tools", json::object()}}));
        // Every reply carries the same server info, capabilities and instructions, whatever
        // version was asked for.
        EXPECT_EQ(result.at("instructions"), instructions());
    }
    // No params member at all.
    EXPECT_EQ(
        server_.handleRequest(json{{"id", 2}, {"method", "initialize"}}).at("result").at("protocolVersion"),
        "2024-11-05");
}

TEST_F(McpDispatchTest, ToolFailuresAreResultsWithIsError) {
    // Arguments that are not an object count as none: the missing-argument failure.
    json reply = server_.handleRequest(
        request(1, "tools/call", json{{"name", "corvantis_run"}, {"arguments", json::array({1, 2})}}));
    EXPECT_EQ(reply.at("result").at("isError"), true);
    EXPECT_EQ(toolText(reply), "media is required");

    // Tool names are matched with case, so a capitalised name is an unknown tool, reported as a
    // result with isError rather than as a JSON-RPC error.
    reply = toolCall(server_, "Corvantis_run", json::object());
    EXPECT_EQ(toolText(reply), "Unknown tool: Corvantis_run");
    EXPECT_EQ(reply.at("result").at("isError"), true);

    // A job id that is not a string counts as missing.
    reply = toolCall(server_, "corvantis_job_status", json{{"job", 5}});
    EXPECT_EQ(toolText(reply), "job is required");
    // An id this server never issued gets an explanation instead of a status.
    reply = toolCall(server_, "corvantis_job_result", json{{"job", "job-0000abcd"}});
    EXPECT_EQ(
        toolText(reply),
        "No job job-0000abcd. Jobs live only as long as this server, so one started by an earlier session is "
        "gone.");

    // A successful tool reply has no isError member at all; its text is the advice JSON
    // pretty-printed with two-space indents and holds five advice entries.
    reply = toolCall(server_, "corvantis_capture_advice", json::object());
    EXPECT_FALSE(reply.at("result").contains("isError"));
    EXPECT_EQ(json::parse(toolText(reply)).at("advice").size(), 5u);
    EXPECT_EQ(toolText(reply), captureAdvice(false).dump(2));
    EXPECT_FALSE(server_.hasGpu());
}

TEST_F(McpDispatchTest, ReadLogServesOnlyPlainTrainingLogs) {
    // The folder name holds a space and non-ASCII bytes, so the URI must percent-encode both.
    const fs::path project = dir_.path() / "my project \xC3\xA9t\xC3\xA9";
    const fs::path log = project / "output" / "training.log";
    // The log's last line holds bytes that are not valid UTF-8; they are checked below in the line
    // sent.
    test::writeTextFile(log, "run 1\nheld-out    PSNR 24.81 dB, SSIM 0.8123\n\xFF\xFE bytes\n");

    const std::string uri = fileUri(log.string());
    ASSERT_NE(uri.find("%20"), std::string::npos);
    ASSERT_NE(uri.find("%C3%A9"), std::string::npos);
    for (const std::string& asked : {uri, std::string("file://") + log.string()}) {
        const json reply = server_.handleRequest(request(2, "resources/read", json{{"uri", asked}}));
        const json& content = reply.at("result").at("contents").at(0);
        EXPECT_EQ(content.at("uri"), asked);
        EXPECT_EQ(content.at("mimeType"), "text/plain");
        // The invalid bytes survive as U+FFFD on the wire.
        const std::string line = messageLine(reply);
        EXPECT_NE(line.find("\xEF\xBF\xBD"), std::string::npos);
        EXPECT_EQ(line.back(), '\n');
    }

    // Four paths named training.log that must not be served are set up: a symbolic link to another
    // file, a directory, a FIFO and, in the list below, one that does not exist.
    test::writeTextFile(dir_.path() / "secret.txt", "secret");
    fs::create_symlink(dir_.path() / "secret.txt", dir_.path() / "training.log");
    fs::create_directories(dir_.path() / "dir" / "training.log");
    // The FIFO is made under another name and renamed into place, so only its final path ends in
    // training.log.
    ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
    fs::create_directories(dir_.path() / "pipe");
    fs::rename(dir_.path() / "fifo", dir_.path() / "pipe" / "training.log");

    const std::string only = "Only training.log can be read.";
    // Refusals use -32602, the JSON-RPC invalid params code. A name differing only in case is
    // refused. %00 decodes to a NUL byte, which the error text carries verbatim; the read fails
    // even though the path ends in training.log.
    const std::pair<json, std::string> refusals[] = {
        {json::object(), "uri is required"},
        {json{{"uri", 3}}, "uri is required"},
        {json{{"uri", fileUri((dir_.path() / "secret.txt").string())}}, only},
        {json{{"uri", fileUri((project / "output" / "Training.log").string())}}, only},
        {json{{"uri", fileUri((dir_.path() / "secret.txt").string()) + "%00/training.log"}},
         "Could not read " + (dir_.path() / "secret.txt").string() + std::string(1, '\0') + "/training.log"},
        {json{{"uri", fileUri((dir_.path() / "training.log").string())}},
         "Could not read " + (dir_.path() / "training.log").string()},
        {json{{"uri", fileUri((dir_.path() / "dir" / "training.log").string())}},
         "Could not read " + (dir_.path() / "dir" / "training.log").string()},
        {json{{"uri", fileUri((dir_.path() / "pipe" / "training.log").string())}},
         "Could not read " + (dir_.path() / "pipe" / "training.log").string()},
        {json{{"uri", fileUri((dir_.path() / "none" / "training.log").string())}},
         "Could not read " + (dir_.path() / "none" / "training.log").string()},
    };
    for (const auto& [params, message] : refusals)
        EXPECT_EQ(server_.handleRequest(request(9, "resources/read", params)), errorReply(9, -32602, message))
            << params.dump();
}

TEST_F(McpDispatchTest, ListLogsWalksWithoutFollowingLinks) {
    // Three plain logs are set up, plus an upper-case name, a symbolic-link log and a directory
    // link to project a; only plain logs are listed.
    for (const char* name : {"a", "b", "c"})
        test::writeTextFile(dir_.path() / name / "output" / "training.log", "x");
    test::writeTextFile(dir_.path() / "d" / "output" / "TRAINING.log", "x");
    fs::create_directories(dir_.path() / "e" / "output");
    fs::create_symlink(dir_.path() / "a" / "output" / "training.log",
                       dir_.path() / "e" / "output" / "training.log");
    // If alias were followed, a's log would be found a second time and the count of 4 below would
    // grow.
    fs::create_directory_symlink(dir_.path() / "a", dir_.path() / "alias");
    // The log of a project at depth 6 is found; one level deeper is not walked.
    test::writeTextFile(dir_.path() / "deep/2/3/4/5/6/p6/output/training.log", "x");
    test::writeTextFile(dir_.path() / "deeper/2/3/4/5/6/7/p7/output/training.log", "x");

    const json reply =
        server_.handleRequest(request(1, "resources/list", json{{"folder", dir_.path().string()}}));
    const json& resources = reply.at("result").at("resources");
    std::set<std::string> names;
    for (const json& entry : resources) {
        // Each entry is named after the project folder that holds its output folder.
        names.insert(entry.at("name"));
        EXPECT_EQ(entry.at("mimeType"), "text/plain");
        EXPECT_EQ(entry.at("uri").get<std::string>().rfind("file:///", 0), 0u);
    }
    EXPECT_EQ(names, (std::set<std::string>{"a training log", "b training log", "c training log",
                                            "p6 training log"}));

    // The same listing through a file URI; a missing folder lists nothing.
    EXPECT_EQ(
        server_.handleRequest(request(1, "resources/list", json{{"uri", fileUri(dir_.path().string())}}))
            .at("result")
            .at("resources")
            .size(),
        4u);
    // A missing folder gives an empty list rather than an error, while a non-string folder is
    // invalid params.
    EXPECT_EQ(
        server_.handleRequest(request(1, "resources/list", json{{"folder", (dir_.path() / "no").string()}})),
        resultReply(1, json{{"resources", json::array()}}));
    EXPECT_EQ(server_.handleRequest(request(1, "resources/list", json{{"folder", 5}})),
              errorReply(1, -32602, "folder must be a string"));
}

TEST(McpTransport, MessageLinesAreCompactSortedAndRepaired) {
    // Keys are written sorted with no spaces, the stray byte becomes U+FFFD, and the line ends in
    // one newline.
    const json value{{"z", 1}, {"a", std::string("caf\xC3\xA9 \xC0")}, {"m", json::array({1, "two"})}};
    EXPECT_EQ(messageLine(value), "{\"a\":\"caf\xC3\xA9 \xEF\xBF\xBD\",\"m\":[1,\"two\"],\"z\":1}\n");
    EXPECT_EQ(messageLine(resultReply(1, json::object())), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(McpTransport, FileUrisRoundTrip) {
    // Spaces and non-ASCII bytes are percent-encoded, and a drive path has its backslashes turned
    // into slashes.
    EXPECT_EQ(fileUri("/tmp/a b/\xC3\xA9/training.log"), "file:///tmp/a%20b/%C3%A9/training.log");
    EXPECT_EQ(fileUri("C:\\x y\\training.log"), "file:///C:/x%20y/training.log");
    EXPECT_EQ(decodeFileUri("file:///tmp/a%20b/%C3%A9/training.log"), "/tmp/a b/\xC3\xA9/training.log");
    // Decoding leaves unencoded characters as they are and a truncated escape such as %2
    // unchanged; upper- and lower-case hex digits both decode.
    EXPECT_EQ(decodeFileUri("file:///tmp/a b/training.log"), "/tmp/a b/training.log");
    EXPECT_EQ(decodeFileUri("/plain/path%2"), "/plain/path%2");
    EXPECT_EQ(decodeFileUri("%41%4a%4A"), "AJJ");
}

// Writes `text` into a pipe from another thread (a pipe holds far less than an oversized line).
class PipeWriter {
  public:
    explicit PipeWriter(std::string text) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        readFd = fds[0];
        // The thread owns the write end and closes it once all is written, which gives the reader
        // end of file.
        thread_ = std::thread([fd = fds[1], text = std::move(text)] {
            size_t done = 0;
            while (done < text.size()) {
                const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
                // A failed write stops the thread early and still closes the pipe.
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            ::close(fd);
        });
    }
    // Joins before closing the read end, so the writer has finished or failed before its reader
    // goes away.
    ~PipeWriter() {
        thread_.join();
        ::close(readFd);
    }
    int readFd = -1;

  private:
    std::thread thread_;
};

TEST(McpTransport, LineReaderSplitsLinesAndSkipsOversizedOnes) {
    // Only a newline ends a line, so the carriage return stays. The 5000-byte line is skipped
    // whole and reading resumes at second. The 1000-byte line is exactly at the limit and still
    // counts as a line. The empty line between two newlines and the unterminated last line are
    // both returned, and End then repeats.
    const size_t limit = 1000;
    PipeWriter writer("first\r\n" + std::string(5000, 'x') + "\nsecond\n" + std::string(1000, 'y') +
                      "\n\nlast");
    LineReader reader(writer.readFd, limit);
    std::string line;
    ASSERT_EQ(reader.next(line), LineReader::Result::Line);
    EXPECT_EQ(line, "first\r");
    EXPECT_EQ(reader.next(line), LineReader::Result::Oversized);
    ASSERT_EQ(reader.next(line), LineReader::Result::Line);
    EXPECT_EQ(line, "second");
    ASSERT_EQ(reader.next(line), LineReader::Result::Line);  // exactly at the limit
    EXPECT_EQ(line.size(), limit);
    ASSERT_EQ(reader.next(line), LineReader::Result::Line);
    EXPECT_EQ(line, "");
    ASSERT_EQ(reader.next(line), LineReader::Result::Line);
    EXPECT_EQ(line, "last");
    EXPECT_EQ(reader.next(line), LineReader::Result::End);
    EXPECT_EQ(reader.next(line), LineReader::Result::End);
}

TEST(McpTransport, LineReaderReportsAnOversizedLastLine) {
    // 300000 bytes with no newline pass the limit before end of file, so the line is reported
    // oversized once and End follows.
    PipeWriter writer(std::string(300000, 'z'));
    LineReader reader(writer.readFd, 1000);
    std::string line;
    EXPECT_EQ(reader.next(line), LineReader::Result::Oversized);
    EXPECT_EQ(reader.next(line), LineReader::Result::End);
}

}  // namespace
}  // namespace tesk::mcp
