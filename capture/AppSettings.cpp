/*
 * Loads AppSettings by laying the keys of a JSON object over the defaults in a fixed order, and
 * saves all of them through an atomic write. Any read failure leaves the keys already read in
 * place and the rest at their defaults: a missing file, a parse error or a non-object document all
 * return a usable struct. On save, strings that are not valid UTF-8 are left out with a warning,
 * while the numeric and boolean keys are always written. addRecentProject keeps the recent list
 * unique, newest first and bounded.
 */
#include "capture/AppSettings.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "capture/AppPaths.h"
#include "capture/IngestError.h"
#include "capture/JsonNumber.h"
#include "capture/LogStore.h"
#include "core/SafeFile.h"

namespace tesk {

namespace {

using nlohmann::json;

// Thrown when a value has the wrong type: reading stops there and later fields keep their defaults.
struct WrongType {};

std::string readString(const json& value) {
    if (!value.is_string()) throw WrongType{};
    return value.get<std::string>();
}

int32_t readInt(const json& value) {
    // Anything jsonInt32 does not turn into an int32_t counts as a wrong type.
    if (const std::optional<int32_t> number = jsonInt32(value)) return *number;
    throw WrongType{};
}

float readFloat(const json& value) {
    // Booleans are accepted as numbers here: true reads as 1.0 and false as 0.0.
    if (value.is_boolean()) return value.get<bool>() ? 1.0f : 0.0f;
    if (value.is_number()) return static_cast<float>(value.get<double>());
    throw WrongType{};
}

}  // namespace

AppSettings AppSettings::load() {
    return load(settingsPath());
}

AppSettings AppSettings::load(const std::string& path) {
    AppSettings s;
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (!in) return s;
    try {
        // The fourth argument disables comments, so a file with comments fails to parse and loads
        // as the defaults.
        const json doc = json::parse(in, nullptr, true, false);
        if (!doc.is_object()) return s;
        auto field = [&](const char* key) -> const json* {
            auto it = doc.find(key);
            return it == doc.end() ? nullptr : &*it;
        };
        if (auto v = field("colmapPath")) s.colmapPath = readString(*v);
        if (auto v = field("ffmpegPath")) s.ffmpegPath = readString(*v);
        if (auto v = field("lastDirectory")) s.lastDirectory = readString(*v);
        if (auto v = field("recentProjects")) {
            if (!v->is_array()) throw WrongType{};
            std::vector<std::string> recent;
            for (const json& item : *v) recent.push_back(readString(item));
            // Assigned only after every item has been read as a string, so a bad item leaves the
            // default list rather than a partial one.
            s.recentProjects = std::move(recent);
        }
        if (auto v = field("deviceIndex")) s.deviceIndex = readInt(*v);
        if (auto v = field("visualizer")) {
            if (!v->is_boolean()) throw WrongType{};
            s.visualizer = v->get<bool>();
        }
        if (auto v = field("uiScale")) s.uiScale = readFloat(*v);
        if (auto v = field("textSize")) s.textSize = readFloat(*v);
    } catch (const WrongType&) {
    } catch (const std::exception&) {
    }
    return s;
}

void AppSettings::save(const AppSettings& settings, LogStore* log) {
    save(settings, settingsPath(), log);
}

void AppSettings::save(const AppSettings& settings, const std::string& path, LogStore* log) {
    // JSON text is UTF-8: one path of other bytes (Linux allows any) would otherwise cost the whole file.
    const auto storable = [log](const std::string& value, const char* what) {
        // When validUtf8 returns the same text, the value is already valid UTF-8; otherwise the
        // warning shows the repaired text and the value is not stored.
        if (validUtf8(value) == value) return true;
        logTo(
            log, LogStore::kWarning,
            std::string("Not saving the ") + what + " " + validUtf8(value) + ": its name is not valid UTF-8");
        return false;
    };
    json doc = json::object();
    // A rejected tool path or folder is written as an empty string, which load reads back as that
    // field's default.
    doc["colmapPath"] = storable(settings.colmapPath, "COLMAP path") ? settings.colmapPath : "";
    doc["ffmpegPath"] = storable(settings.ffmpegPath, "ffmpeg path") ? settings.ffmpegPath : "";
    doc["lastDirectory"] = storable(settings.lastDirectory, "last folder") ? settings.lastDirectory : "";
    json recent = json::array();
    for (const std::string& project : settings.recentProjects)
        if (storable(project, "recent project")) recent.push_back(project);
    doc["recentProjects"] = std::move(recent);
    doc["deviceIndex"] = settings.deviceIndex;
    doc["visualizer"] = settings.visualizer;
    doc["uiScale"] = settings.uiScale;
    // dump(2) writes indented JSON, two spaces per level.
    doc["textSize"] = settings.textSize;
    try {
        // Through a temporary file, so a failed write never leaves a torn settings.json.
        writeFileAtomically(path, doc.dump(2), ".tmp");
    } catch (const std::exception&) {
        // The settings are a convenience: a file that cannot be written is simply not written.
    }
}

void AppSettings::addRecentProject(AppSettings& settings, const std::string& path) {
    auto& list = settings.recentProjects;
    // Removing every copy first keeps the path unique; for [a, b, c], adding b gives [b, a, c],
    // and an eleventh entry drops the oldest.
    list.erase(std::remove(list.begin(), list.end(), path), list.end());
    list.insert(list.begin(), path);
    if (list.size() > kMaxRecentProjects) list.resize(kMaxRecentProjects);
}

}  // namespace tesk
