#include "cli/McpServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>

#include "capture/FileAccess.h"
#include "core/Version.h"

namespace tesk {

namespace mcp {

namespace {

// The duplicate of the standard output the server started with; only writeMessage writes to it.
std::atomic<int> gReplyFd{-1};

constexpr const char* kSupportedProtocols[] = {"2024-11-05", "2025-03-26", "2025-06-18"};

std::string protocolVersion(const json& params) {
    const auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) {
        const std::string& asked = it->get_ref<const std::string&>();
        for (const char* version : kSupportedProtocols)
            if (asked == version) return asked;
    }
    return kFallbackProtocol;
}

json toolCallResult(Server& server, const json& params) {
    std::string name;
    if (const auto it = params.find("name"); it != params.end() && it->is_string())
        name = it->get<std::string>();
    json args = json::object();
    if (const auto it = params.find("arguments"); it != params.end() && it->is_object()) args = *it;

    std::string error;
    try {
        const json value = server.callTool(name, args);
        // Strict: a value that is not valid UTF-8 fails like any other tool error.
        const std::string text = value.dump(2);
        return json{{"content", json::array({json{{"type", "text"}, {"text", text}}})}};
    } catch (const Failure& failure) {
        error = failure.message;
    } catch (const std::exception& e) {
        error = e.what();
    }
    return json{{"content", json::array({json{{"type", "text"}, {"text", error}}})}, {"isError", true}};
}

}  // namespace

json resultReply(const json& id, json result) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json errorReply(const json& id, int code, const std::string& message) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", json{{"code", code}, {"message", message}}}};
}

std::string messageLine(const json& value) {
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    text += '\n';
    return text;
}

void writeMessage(const json& value) {
    const int fd = gReplyFd.load();
    if (fd < 0) return;
    const std::string text = messageLine(value);
    writeAll(fd, text.data(), text.size(), kWriteChunkBytes);
}

void mcpLog(const std::string& text) {
    std::fflush(stderr);
    const std::string line = "[corvantis] " + text + "\n";
    writeAll(STDERR_FILENO, line.data(), line.size());
}

LineReader::LineReader(int fd, std::size_t maxBytes) : fd_(fd), maxBytes_(maxBytes) {}

bool LineReader::fill() {
    if (ended_) return false;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd_, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

LineReader::Result LineReader::next(std::string& line) {
    bool oversized = false;
    std::size_t scanned = start_;
    for (;;) {
        const std::size_t feed = buffer_.find('\n', scanned);
        if (feed != std::string::npos) {
            const std::size_t length = feed - start_;
            if (oversized || length > maxBytes_) {
                start_ = feed + 1;
                return Result::Oversized;
            }
            line.assign(buffer_, start_, length);
            start_ = feed + 1;
            return Result::Line;
        }
        // No line feed yet. Past the limit, the bytes read so far are dropped and the rest of the line is
        // skipped as it arrives, so the buffer never holds much more than the limit.
        if (buffer_.size() - start_ > maxBytes_) {
            oversized = true;
            buffer_.clear();
        } else {
            buffer_.erase(0, start_);
        }
        start_ = 0;
        scanned = buffer_.size();
        if (!fill()) {
            if (oversized) {
                buffer_.clear();
                start_ = 0;
                return Result::Oversized;
            }
            if (start_ < buffer_.size()) {
                line.assign(buffer_, start_, std::string::npos);
                buffer_.clear();
                start_ = 0;
                return Result::Line;
            }
            return Result::End;
        }
    }
}

json Server::handleRequest(const json& request) {
    if (!request.is_object()) return errorReply(nullptr, -32600, "Invalid request");
    const auto idIt = request.find("id");
    if (idIt == request.end()) return nullptr;  // a notification: nothing runs
    const json id = *idIt;

    std::string method;
    if (const auto it = request.find("method"); it != request.end()) {
        if (!it->is_string()) return errorReply(id, -32600, "Invalid request");
        method = it->get<std::string>();
    }
    json params = json::object();
    if (const auto it = request.find("params"); it != request.end() && it->is_object()) params = *it;

    if (method == "initialize") {
        return resultReply(
            id, json{{"protocolVersion", protocolVersion(params)},
                     {"serverInfo", json{{"name", kServerName}, {"version", kVersion}}},
                     {"capabilities", json{{"tools", json::object()}, {"resources", json::object()}}},
                     {"instructions", instructions()}});
    }
    if (method == "ping") return resultReply(id, json::object());
    if (method == "tools/list") return resultReply(id, json{{"tools", toolsList()}});
    if (method == "tools/call") return resultReply(id, toolCallResult(*this, params));
    if (method == "resources/templates/list")
        return resultReply(id, json{{"resourceTemplates", json::array()}});
    if (method == "resources/list" || method == "resources/read") {
        // Every failure is answered: a Failure as invalid parameters, anything else (a path the file system
        // refuses, memory) as an internal error, so one bad request never ends the server.
        try {
            if (method == "resources/list") return resultReply(id, json{{"resources", listLogs(params)}});
            return resultReply(id, json{{"contents", readLog(params)}});
        } catch (const Failure& failure) {
            return errorReply(id, -32602, failure.message);
        } catch (const std::exception& e) {
            return errorReply(id, -32603, e.what());
        }
    }
    return errorReply(id, -32601, "Unknown method: " + method);
}

namespace {

// Trailing carriage returns, spaces and tabs go; a line left empty is skipped.
bool trimLine(std::string& line) {
    std::size_t end = line.size();
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    line.resize(end);
    return line.find_first_not_of(" \t") != std::string::npos;
}

void handleLine(Server& server, const std::string& line) {
    const json value = json::parse(line, nullptr, false, false);
    if (value.is_discarded()) {
        writeMessage(errorReply(nullptr, -32700, "Not JSON"));
        return;
    }
    if (value.is_array()) {
        json replies = json::array();
        for (const json& member : value) {
            json reply = server.handleRequest(member);
            if (!reply.is_null()) replies.push_back(std::move(reply));
        }
        if (!replies.empty()) writeMessage(replies);
        return;
    }
    const json reply = server.handleRequest(value);
    if (!reply.is_null()) writeMessage(reply);
}

}  // namespace

}  // namespace mcp

int serve() {
    // A client that goes away must turn into failed writes, not a killed process.
    std::signal(SIGPIPE, SIG_IGN);
    // The protocol gets its own close-on-exec duplicate of the standard output, so no child process holds
    // the client's pipe open; descriptor 1 is pointed at standard error, so stray prints cannot corrupt it.
    std::fflush(stdout);
    mcp::gReplyFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);

    {
        mcp::Server server;
        mcp::mcpLog(std::string("Corvantis MCP server ready \xE2\x80\x94 ") + kVersion);
        mcp::LineReader reader(STDIN_FILENO, mcp::kMaxLineBytes);
        std::string line;
        for (;;) {
            const mcp::LineReader::Result result = reader.next(line);
            if (result == mcp::LineReader::Result::End) break;
            if (result == mcp::LineReader::Result::Oversized) {
                mcp::writeMessage(mcp::errorReply(nullptr, -32600, "Invalid request"));
                continue;
            }
            if (!mcp::trimLine(line)) continue;
            mcp::handleLine(server, line);
        }
        mcp::mcpLog("client disconnected");
        server.stopWork();
    }
    const int fd = mcp::gReplyFd.exchange(-1);
    if (fd >= 0) ::close(fd);
    return 0;
}

}  // namespace tesk
