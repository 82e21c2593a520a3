/*
 * Converts the ingest, sparse and training settings to and from one JSON document and derives the
 * trainer's configuration from the training settings. Writing places each record under "ingest",
 * "sparse" or "training" and stores enums as words that the parse functions read back. Reading
 * goes through Reader, which leaves a field untouched when its key is missing or its value has an
 * unusable type, so the records passed in act as defaults and only what the document holds changes
 * them.
 */
#include "capture/StageSettings.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "capture/JsonNumber.h"

namespace tesk {

namespace {

using nlohmann::json;

// The tolerant reader: a missing key or a value of the wrong type keeps the field as it is.
class Reader {
  public:
    // A value that is not an object is treated as having no keys, so every read leaves its field
    // as it is.
    explicit Reader(const json& object) : object_(object.is_object() ? &object : nullptr) {}

    const json* find(const char* key) const {
        if (!object_) return nullptr;
        auto it = object_->find(key);
        return it == object_->end() ? nullptr : &*it;
    }

    // Whatever jsonInt32 does not turn into an int32 leaves the field unchanged.
    void read(const char* key, int32_t& field) const {
        const json* v = find(key);
        if (!v) return;
        if (const std::optional<int32_t> number = jsonInt32(*v)) field = *number;
    }

    // Booleans and strings are ignored. Floats are truncated toward zero: 3.9 gives 3, values at
    // or above 2^64 give the largest uint64, and -3.7 gives -3, which wraps to 2^64 - 3 like a
    // negative integer; floats below the int64 range are clamped first so the cast stays defined.
    void read(const char* key, uint64_t& field) const {
        const json* v = find(key);
        if (!v) return;
        if (v->is_number_unsigned()) {
            field = v->get<uint64_t>();
        } else if (v->is_number_integer()) {
            field = static_cast<uint64_t>(v->get<int64_t>());  // a negative count wraps, as for integers
        } else if (v->is_number_float()) {
            double d = std::trunc(v->get<double>());
            if (d >= 18446744073709551616.0) {
                field = std::numeric_limits<uint64_t>::max();
            } else if (d >= 0.0) {
                field = static_cast<uint64_t>(d);
            } else {
                d = std::max(d, static_cast<double>(std::numeric_limits<int64_t>::min()));
                field = static_cast<uint64_t>(static_cast<int64_t>(d));
            }
        }
    }

    // Unlike the double reader, this one also takes booleans as 1 and 0; any number, integer or
    // not, is narrowed to float.
    void read(const char* key, float& field) const {
        const json* v = find(key);
        if (!v) return;
        if (v->is_boolean()) {
            field = v->get<bool>() ? 1.0f : 0.0f;
        } else if (v->is_number()) {
            field = static_cast<float>(v->get<double>());
        }
    }

    void read(const char* key, double& field) const {
        const json* v = find(key);
        if (v && v->is_number()) field = v->get<double>();
    }

    void read(const char* key, bool& field) const {
        const json* v = find(key);
        if (v && v->is_boolean()) field = v->get<bool>();
    }

    void read(const char* key, std::string& field) const {
        const json* v = find(key);
        if (v && v->is_string()) field = v->get<std::string>();
    }

    // The string at `key`, or `fallback` when missing or not a string.
    std::string word(const char* key, const std::string& fallback) const {
        const json* v = find(key);
        return v && v->is_string() ? v->get<std::string>() : fallback;
    }

  private:
    const json* object_;
};

// A missing group yields the shared empty object, whose Reader finds no key.
const json& memberOrEmpty(const json& doc, const char* key, const json& empty) {
    auto it = doc.find(key);
    return it == doc.end() ? empty : *it;
}

// Float settings are widened so the JSON stores them as double numbers.
double asDouble(float f) {
    return static_cast<double>(f);
}

}  // namespace

// Any value other than Exhaustive and VocabTree is written as "sequential".
const char* matcherKey(Matcher matcher) {
    switch (matcher) {
        case Matcher::Exhaustive:
            return "exhaustive";
        case Matcher::VocabTree:
            return "vocab_tree";
        default:
            return "sequential";
    }
}

const char* mapperKey(MapperKind mapper) {
    return mapper == MapperKind::Global ? "global" : "incremental";
}

const char* techniqueKey(gs::Technique technique) {
    return technique == gs::Technique::MCMC ? "mcmc" : "vanilla";
}

// Three spellings name the vocabulary tree matcher; an unknown word returns false and leaves `out`
// as it was.
bool parseMatcher(const std::string& word, Matcher& out) {
    if (word == "exhaustive") {
        out = Matcher::Exhaustive;
    } else if (word == "sequential") {
        out = Matcher::Sequential;
    } else if (word == "vocab_tree" || word == "vocabTree" || word == "vocab") {
        out = Matcher::VocabTree;
    } else {
        return false;
    }
    return true;
}

// Each field is stored under its own name, so settingsFromJson reads back what this writes.
json settingsToJson(const IngestSettings& ingest, const SparseSettings& sparse,
                    const TrainingSettings& training) {
    json i = json::object();
    i["targetFrameCount"] = ingest.targetFrameCount;
    i["maxDimension"] = ingest.maxDimension;
    i["blurRejection"] = ingest.blurRejection;
    i["blurThreshold"] = ingest.blurThreshold;
    i["jpegQuality"] = ingest.jpegQuality;
    i["viewsPerFrame"] = ingest.viewsPerFrame;
    i["fieldOfView"] = ingest.fieldOfView;
    i["viewResolution"] = ingest.viewResolution;
    i["includePoles"] = ingest.includePoles;
    i["pitchOffset"] = ingest.pitchOffset;
    i["fisheyeFieldOfView"] = ingest.fisheyeFieldOfView;
    i["fisheyeMaskBelow"] = ingest.fisheyeMaskBelow;
    i["fisheyeCropBottom"] = ingest.fisheyeCropBottom;
    i["fisheyeEdgeMargin"] = ingest.fisheyeEdgeMargin;
    i["fisheyeCropEdges"] = ingest.fisheyeCropEdges;

    json s = json::object();
    s["matcher"] = matcherKey(sparse.matcher);
    s["cameraModel"] = sparse.cameraModel;
    s["singleCamera"] = sparse.singleCamera;
    s["maxImageSize"] = sparse.maxImageSize;
    s["maxFeatures"] = sparse.maxFeatures;
    s["useGPU"] = sparse.useGPU;
    s["gpuMatching"] = sparse.gpuMatching;
    s["mapper"] = mapperKey(sparse.mapper);
    s["sequentialOverlap"] = sparse.sequentialOverlap;
    s["vocabTreePath"] = sparse.vocabTreePath;

    json t = json::object();
    t["technique"] = techniqueKey(training.technique);
    t["iterations"] = training.iterations;
    t["shDegree"] = training.shDegree;
    t["numDownscales"] = training.numDownscales;
    t["ssimWeight"] = asDouble(training.ssimWeight);
    t["refineEvery"] = training.refineEvery;
    t["evalMode"] = training.evalMode;
    t["testEvery"] = training.testEvery;
    t["exportPLY"] = training.exportPLY;
    t["exportSplat"] = training.exportSplat;
    t["splatBudget"] = training.splatBudget;
    t["trainingResolution"] = training.trainingResolution;
    // The background colour is a three-element number array.
    t["background"] = json::array({asDouble(training.background[0]), asDouble(training.background[1]),
                                   asDouble(training.background[2])});
    t["visualizerEnabled"] = training.visualizerEnabled;
    t["continueFromCheckpoint"] = training.continueFromCheckpoint;

    json doc = json::object();
    doc["ingest"] = std::move(i);
    doc["sparse"] = std::move(s);
    doc["training"] = std::move(t);
    return doc;
}

// Every field keeps its incoming value unless the document holds a usable value for it.
void settingsFromJson(const json& doc, IngestSettings& ingest, SparseSettings& sparse,
                      TrainingSettings& training) {
    static const json empty = json::object();
    // The JSON library's own type error for a document that is not an object.
    if (!doc.is_object()) (void)doc.value("ingest", empty);

    const Reader in(memberOrEmpty(doc, "ingest", empty));
    in.read("targetFrameCount", ingest.targetFrameCount);
    in.read("maxDimension", ingest.maxDimension);
    in.read("blurRejection", ingest.blurRejection);
    in.read("blurThreshold", ingest.blurThreshold);
    in.read("jpegQuality", ingest.jpegQuality);
    in.read("viewsPerFrame", ingest.viewsPerFrame);
    in.read("fieldOfView", ingest.fieldOfView);
    in.read("viewResolution", ingest.viewResolution);
    in.read("includePoles", ingest.includePoles);
    in.read("pitchOffset", ingest.pitchOffset);
    in.read("fisheyeFieldOfView", ingest.fisheyeFieldOfView);
    in.read("fisheyeMaskBelow", ingest.fisheyeMaskBelow);
    in.read("fisheyeCropBottom", ingest.fisheyeCropBottom);
    in.read("fisheyeEdgeMargin", ingest.fisheyeEdgeMargin);
    in.read("fisheyeCropEdges", ingest.fisheyeCropEdges);

    const Reader sp(memberOrEmpty(doc, "sparse", empty));
    // A missing matcher falls back to the current one's word, which parses back to it; an unknown
    // word makes parseMatcher fail and leaves the matcher unchanged.
    parseMatcher(sp.word("matcher", matcherKey(sparse.matcher)), sparse.matcher);
    sp.read("cameraModel", sparse.cameraModel);
    sp.read("singleCamera", sparse.singleCamera);
    sp.read("maxImageSize", sparse.maxImageSize);
    sp.read("maxFeatures", sparse.maxFeatures);
    sp.read("useGPU", sparse.useGPU);
    sp.read("gpuMatching", sparse.gpuMatching);
    // A missing or mistyped "mapper" keeps the current mapper, like every other field; a word other than
    // "global" means the incremental mapper.
    if (sp.find("mapper") && sp.find("mapper")->is_string())
        sparse.mapper = sp.word("mapper", "") == "global" ? MapperKind::Global : MapperKind::Incremental;
    sp.read("sequentialOverlap", sparse.sequentialOverlap);
    sp.read("vocabTreePath", sparse.vocabTreePath);

    const Reader tr(memberOrEmpty(doc, "training", empty));
    // Files written before the technique was stored were trained with MCMC.
    gs::parseTechnique(tr.word("technique", "mcmc"), training.technique);
    tr.read("iterations", training.iterations);
    tr.read("shDegree", training.shDegree);
    tr.read("numDownscales", training.numDownscales);
    tr.read("ssimWeight", training.ssimWeight);
    tr.read("refineEvery", training.refineEvery);
    tr.read("evalMode", training.evalMode);
    tr.read("testEvery", training.testEvery);
    tr.read("exportPLY", training.exportPLY);
    tr.read("exportSplat", training.exportSplat);
    tr.read("splatBudget", training.splatBudget);
    tr.read("trainingResolution", training.trainingResolution);
    // A missing or malformed "background" keeps the current colour; an array sets as many components as it
    // holds (booleans count as 0 and 1).
    if (const json* bg = tr.find("background"); bg && bg->is_array()) {
        // One element of another type makes the whole array be ignored; elements beyond the third
        // are skipped, so [1, true] sets red and green to 1 and keeps blue.
        const bool allNumbers = std::all_of(bg->begin(), bg->end(),
                                            [](const json& v) { return v.is_number() || v.is_boolean(); });
        if (allNumbers) {
            for (std::size_t c = 0; c < 3 && c < bg->size(); ++c) {
                const json& v = (*bg)[c];
                training.background[c] =
                    v.is_boolean() ? (v.get<bool>() ? 1.0f : 0.0f) : static_cast<float>(v.get<double>());
            }
        }
    }
    tr.read("visualizerEnabled", training.visualizerEnabled);
    tr.read("continueFromCheckpoint", training.continueFromCheckpoint);
}

// evalMode, testEvery, the export flags, trainingResolution, visualizerEnabled and
// continueFromCheckpoint are not copied. The SH degree interval (1000), the downscale interval (0)
// and the seed (0) are fixed whatever the settings hold.
gs::TrainConfig makeTrainConfig(const TrainingSettings& training) {
    gs::TrainConfig config;  // every field not taken from the settings keeps the record's default
    config.technique = training.technique;
    config.iterations = training.iterations;
    config.shDegree = training.shDegree;
    config.shDegreeInterval = 1000;
    config.numDownscales = training.numDownscales;
    config.downscaleInterval = 0;
    config.ssimWeight = training.ssimWeight;
    config.refineEvery = training.refineEvery;
    for (int c = 0; c < 3; ++c) config.background[c] = training.background[c];
    config.seed = 0;
    config.splatBudget = training.splatBudget;
    return config;
}

}  // namespace tesk
