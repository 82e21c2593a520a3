#pragma once
#include <stdexcept>
#include <string>

namespace tesk {

// The error of the frame extractor and the video probe. Its type matters: only an IngestError makes video
// extraction retry with the ffmpeg program, and "Cancelled" is raised as one too. The message is cleaned to
// valid UTF-8, because it carries paths and program output that end up in JSON and the log.
class IngestError : public std::runtime_error {
  public:
    explicit IngestError(const std::string& message);
    explicit IngestError(const char* message);
};

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD; valid text comes back unchanged.
std::string validUtf8(const std::string& text);

}  // namespace tesk
