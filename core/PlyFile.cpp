/*
 * Reads and writes Gaussian splat data as PLY files. writePly emits a fixed header of 62 float
 * vertex properties, then binary little-endian rows in chunks through writeFileAtomically.
 * parsePlyHeader turns a header into vertex properties with byte offsets and a row stride;
 * probePly reports from it the vertex count and whether scale and rotation exist, and loadPly
 * locates each field by name. loadPly checks the declared count against the bytes left in the
 * file, decodes binary rows in chunks or ascii values one by one, and fills missing fields with
 * defaults, so a plain coloured point cloud also loads.
 */
#include "core/PlyFile.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "core/SafeFile.h"

namespace tesk::gs {

namespace fs = std::filesystem;

// Rows are written and read by copying host floats and integers byte for byte, which matches a
// little-endian file only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "PLY rows are written as native floats");

namespace {

// Rows per write chunk: the write buffer holds at most 65536 x 62 floats, about 16 MB.
constexpr uint64_t kChunkSplats = 65536;
// Floats per written row, matching the 62 names of plyPropertyNames: 9 + 45 + 8.
constexpr size_t kVertexFloats = 62;
// Longest header line accepted, in bytes, before parsing gives up.
constexpr size_t kMaxHeaderLine = 65536;

enum class PlyType { Unknown, I8, U8, I16, U16, I32, U32, F32, F64 };

// Accepts both the classic and the sized PLY type names; anything else is Unknown.
PlyType typeCode(const std::string& type) {
    if (type == "char" || type == "int8") return PlyType::I8;
    if (type == "uchar" || type == "uint8") return PlyType::U8;
    if (type == "short" || type == "int16") return PlyType::I16;
    if (type == "ushort" || type == "uint16") return PlyType::U16;
    if (type == "int" || type == "int32") return PlyType::I32;
    if (type == "uint" || type == "uint32") return PlyType::U32;
    if (type == "float" || type == "float32") return PlyType::F32;
    if (type == "double" || type == "float64") return PlyType::F64;
    return PlyType::Unknown;
}

// memcpy reads from a possibly unaligned row position without breaking aliasing rules; bytes are
// taken in host order.
template <typename T>
double load(const uint8_t* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return static_cast<double>(value);
}

// An Unknown type decodes as 0.0; parsePlyHeader already rejects such properties.
double decode(const uint8_t* bytes, PlyType type) {
    switch (type) {
        case PlyType::I8:
            return load<int8_t>(bytes);
        case PlyType::U8:
            return load<uint8_t>(bytes);
        case PlyType::I16:
            return load<int16_t>(bytes);
        case PlyType::U16:
            return load<uint16_t>(bytes);
        case PlyType::I32:
            return load<int32_t>(bytes);
        case PlyType::U32:
            return load<uint32_t>(bytes);
        case PlyType::F32:
            return load<float>(bytes);
        case PlyType::F64:
            return load<double>(bytes);
        default:
            return 0.0;
    }
}

// One header line, without its line feed; false at the end of the stream. Lines are bounded so that a binary
// file that happens to start with "ply" cannot make us buffer all of it.
bool readHeaderLine(std::istream& in, std::string& line, const std::string& path) {
    line.clear();
    char c;
    // `any` makes a last line without a line feed count as a line, while an empty stream returns
    // false.
    bool any = false;
    while (in.get(c)) {
        any = true;
        if (c == '\n') return true;
        // The limit is checked before each append, so a line throws once it already holds
        // kMaxHeaderLine characters.
        if (line.size() >= kMaxHeaderLine) throw std::runtime_error(path + " has no end_header");
        line.push_back(c);
    }
    return any;
}

// Runs before anything is written, so short vectors throw instead of being read past their end.
void checkArrays(const Splats& splats, const std::string& path) {
    for (int g = 0; g < kGroupCount; ++g) {
        if (splats.group(g).size() < splats.count * static_cast<uint64_t>(kGroupFloats[g])) {
            throw std::runtime_error("Cannot write " + path + ": the " + kGroupNames[g] +
                                     " data is shorter than the splat count");
        }
    }
}

}  // namespace

// A size of 0 marks an unsupported type name.
uint64_t plyTypeSize(const std::string& type) {
    switch (typeCode(type)) {
        case PlyType::I8:
        case PlyType::U8:
            return 1;
        case PlyType::I16:
        case PlyType::U16:
            return 2;
        case PlyType::I32:
        case PlyType::U32:
        case PlyType::F32:
            return 4;
        case PlyType::F64:
            return 8;
        default:
            return 0;
    }
}

double readPlyValue(const uint8_t* bytes, const std::string& type) {
    return decode(bytes, typeCode(type));
}

const std::vector<std::string>& plyPropertyNames() {
    // Built once on first use; the order x y z, three normals, three DC terms, 45 rest terms,
    // opacity, three scales and four rotations is the row layout writePly fills.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n = {"x", "y", "z", "nx", "ny", "nz", "f_dc_0", "f_dc_1", "f_dc_2"};
        for (int i = 0; i < 45; ++i) n.push_back("f_rest_" + std::to_string(i));
        for (const char* s : {"opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"})
            n.push_back(s);
        return n;
    }();
    return names;
}

std::string plyHeaderText(uint64_t count, const std::string& comment) {
    std::string header = "ply\nformat binary_little_endian 1.0\n";
    // An empty comment writes no comment line.
    if (!comment.empty()) header += "comment " + comment + "\n";
    header += "element vertex " + std::to_string(count) + "\n";
    for (const std::string& name : plyPropertyNames()) header += "property float " + name + "\n";
    header += "end_header\n";
    return header;
}

void writePly(const std::string& path, const Splats& splats, const std::string& comment) {
    checkArrays(splats, path);
    const std::string header = plyHeaderText(splats.count, comment);
    writeFileAtomically(path, [&](std::ostream& out) {
        out.write(header.data(), static_cast<std::streamsize>(header.size()));
        const uint64_t count = splats.count;
        // The buffer holds at most one chunk; with zero splats it stays empty and only the header
        // is written.
        std::vector<float> buffer(static_cast<size_t>(std::min(count, kChunkSplats)) * kVertexFloats, 0.0f);
        for (uint64_t first = 0; first < count; first += kChunkSplats) {
            const uint64_t n = std::min(kChunkSplats, count - first);
            for (uint64_t k = 0; k < n; ++k) {
                const uint64_t i = first + k;
                float* r = buffer.data() + k * kVertexFloats;
                r[0] = splats.means[3 * i];
                r[1] = splats.means[3 * i + 1];
                r[2] = splats.means[3 * i + 2];
                // Normals are always written as zero.
                r[3] = r[4] = r[5] = 0.0f;
                r[6] = splats.shDc[3 * i];
                r[7] = splats.shDc[3 * i + 1];
                r[8] = splats.shDc[3 * i + 2];
                const float* rest = splats.shRest.data() + 45 * i;
                // The host stores rest coefficients interleaved per coefficient (3*j + c), the
                // file channel by channel (15*c + j): green coefficient 2 moves from rest[7] to
                // r[26], which is f_rest_17.
                for (int c = 0; c < 3; ++c)
                    for (int j = 0; j < 15; ++j) r[9 + 15 * c + j] = rest[3 * j + c];
                r[54] = splats.opacity[i];
                r[55] = splats.scales[3 * i];
                r[56] = splats.scales[3 * i + 1];
                r[57] = splats.scales[3 * i + 2];
                for (int j = 0; j < 4; ++j) r[58 + j] = splats.quats[4 * i + j];
            }
            // Only the rows filled in this chunk are written: with 70000 splats the second chunk
            // writes 4464 rows.
            out.write(reinterpret_cast<const char*>(buffer.data()),
                      static_cast<std::streamsize>(n * kVertexFloats * sizeof(float)));
        }
    });
}

PlyHeader parsePlyHeader(std::istream& in, const std::string& path) {
    std::string line;
    // compare(0, 3, ...) only tests the first three characters of the first line.
    if (!readHeaderLine(in, line, path) || line.compare(0, 3, "ply") != 0) {
        throw std::runtime_error(path + " is not a PLY file");
    }
    PlyHeader header;
    std::string element;
    bool anyElement = false;
    for (;;) {
        if (!readHeaderLine(in, line, path)) throw std::runtime_error(path + " has no end_header");
        // Strips the carriage return of files with CRLF line ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string first;
        words >> first;
        // Lines with any other keyword, such as comment, are skipped.
        if (first == "end_header") break;
        if (first == "format") {
            words >> header.format;
        } else if (first == "element") {
            std::string name, countText;
            words >> name >> countText;
            uint64_t count = 0;
            std::istringstream countStream(countText);
            // Reading "-1" into an unsigned type would wrap to a huge value, hence the explicit
            // minus check; the eof test rejects trailing text such as "12x", and an empty token
            // fails too.
            if (!(countStream >> count) || !countStream.eof() || countText.empty() || countText[0] == '-') {
                throw std::runtime_error("Invalid element count '" + countText + "' in " + path);
            }
            if (name == "vertex") {
                header.vertexCount = count;
                // vertexFirst tells loadPly that vertex rows start right after end_header.
                header.vertexFirst = !anyElement;
            }
            // Properties after this line belong to this element; only those of vertex are kept.
            element = name;
            anyElement = true;
        } else if (first == "property" && element == "vertex") {
            std::string type, name;
            words >> type;
            if (type == "list") throw std::runtime_error("Unsupported list property on vertices in " + path);
            words >> name;
            const uint64_t size = plyTypeSize(type);
            // Reading an unknown type as zero bytes would shift every later property.
            if (size == 0) {
                throw std::runtime_error("Unsupported PLY property type '" + type + "' in " + path);
            }
            // Offsets accumulate in declaration order: float x, y, z and then a uchar red give
            // offsets 0, 4, 8, 12 and a stride of 13.
            header.properties.push_back({name, type, header.stride, size});
            header.stride += size;
        }
    }
    return header;
}

bool probePly(const std::string& path, uint64_t& vertexCount, bool& isSplat) {
    // Any failure, from opening to a malformed header, reports false instead of throwing;
    // vertexCount and isSplat are set only on success.
    try {
        std::ifstream in(fs::path(path), std::ios::binary);
        if (!in) return false;
        const PlyHeader header = parsePlyHeader(in, path);
        bool scale = false, rot = false;
        for (const PlyProperty& p : header.properties) {
            scale = scale || p.name == "scale_0";
            rot = rot || p.name == "rot_0";
        }
        vertexCount = header.vertexCount;
        isSplat = scale && rot;
        return true;
    } catch (...) {
        return false;
    }
}

Splats loadPly(const std::string& path) {
    std::ifstream in(fs::path(path), std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open " + path);
    const PlyHeader header = parsePlyHeader(in, path);
    // Rows are read straight after the header, so an element before vertex would be misread as
    // vertex data.
    if (!header.vertexFirst) throw std::runtime_error("PLY vertex element must come first: " + path);
    const bool ascii = header.format == "ascii";
    if (!ascii && header.format != "binary_little_endian") {
        throw std::runtime_error("Unsupported PLY format '" + header.format + "' in " + path);
    }

    std::unordered_map<std::string, size_t> byName;
    // With duplicate property names the last one wins.
    for (size_t i = 0; i < header.properties.size(); ++i) byName[header.properties[i].name] = i;
    const auto find = [&](const std::string& name) -> int {
        const auto it = byName.find(name);
        return it == byName.end() ? -1 : static_cast<int>(it->second);
    };
    if (find("x") < 0 || find("y") < 0 || find("z") < 0)
        throw std::runtime_error(path + " has no vertex positions");

    // The vertex count comes from the file: check it against the bytes that follow before sizing anything.
    const uint64_t count = header.vertexCount;
    // The error_code form of file_size reports failure without throwing.
    std::error_code ec;
    const uint64_t fileSize = fs::file_size(fs::path(path), ec);
    const std::streamoff at = in.tellg();
    if (ec || at < 0) throw std::runtime_error("Truncated PLY: " + path);
    // A read position at or past the end of the file leaves 0 bytes.
    const uint64_t remaining =
        fileSize > static_cast<uint64_t>(at) ? fileSize - static_cast<uint64_t>(at) : 0;
    // A binary row takes `stride` bytes; an ascii row at least one character and one separator per value
    // (the last line end may be missing).
    const uint64_t rowBytes = ascii ? 2 * header.properties.size() : header.stride;
    // The extra byte allows for the missing final separator: 3 ascii values need 6 bytes, or 5
    // when the file ends right after the last one.
    const uint64_t available = ascii ? remaining + 1 : remaining;
    // Dividing instead of multiplying keeps a huge declared count from overflowing: a stride of
    // 248 with 2480 bytes left allows at most 10 rows.
    if (rowBytes == 0 || count > available / rowBytes) throw std::runtime_error("Truncated PLY: " + path);

    // Files lacking any of scale, rotation or opacity are loaded as plain point clouds.
    const bool splatFile = find("scale_0") >= 0 && find("rot_0") >= 0 && find("opacity") >= 0;
    int rest = 0;
    while (find("f_rest_" + std::to_string(rest)) >= 0) ++rest;
    const int perChannel = rest / 3;
    Splats splats;
    // 45 rest values give 15 per channel and degree 3, 24 give 8 and degree 2, 9 give 3 and degree
    // 1; fewer than 9 give degree 0.
    splats.shDegree = perChannel >= 15 ? 3 : perChannel >= 8 ? 2 : perChannel >= 3 ? 1 : 0;
    splats.resize(count);

    // Property index per value that is read; -1 falls back to the default.
    const int ix = find("x"), iy = find("y"), iz = find("z");
    int dc[3], scale[3], rot[4], col[3], restIndex[3][15];
    const int opacity = find("opacity");
    for (int c = 0; c < 3; ++c) {
        dc[c] = find("f_dc_" + std::to_string(c));
        scale[c] = find("scale_" + std::to_string(c));
        col[c] = find(c == 0 ? "red" : c == 1 ? "green" : "blue");
        for (int k = 0; k < 15; ++k)
            restIndex[c][k] = k < perChannel ? find("f_rest_" + std::to_string(c * perChannel + k)) : -1;
    }
    for (int j = 0; j < 4; ++j) rot[j] = find("rot_" + std::to_string(j));

    std::vector<PlyType> types(header.properties.size());
    for (size_t i = 0; i < types.size(); ++i) types[i] = typeCode(header.properties[i].type);
    std::vector<double> values(header.properties.size());
    std::vector<uint8_t> rows;
    // Binary rows are read about 1 MiB at a time: a 248-byte stride gives 4228 rows per read, and
    // a stride over 1 MiB still reads one row.
    const uint64_t rowsPerChunk = ascii ? 1 : std::max<uint64_t>(1, (1u << 20) / header.stride);
    // The buffer never holds more rows than the file declares.
    if (!ascii) rows.resize(static_cast<size_t>(std::min(count, rowsPerChunk) * header.stride));
    // Log of the scale given to every plain point, about -4.605.
    const float pointScale = std::log(0.01f);

    // Both start at 0, so the first binary row triggers the first read.
    uint64_t chunkRow = 0, chunkRows = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (ascii) {
            // Ascii values are read as whitespace-separated numbers, one per property in header
            // order; line ends are not checked.
            for (double& v : values)
                if (!(in >> v)) throw std::runtime_error("Truncated PLY: " + path);
        } else {
            if (chunkRow == chunkRows) {
                // The last chunk shrinks to the rows still missing.
                chunkRows = std::min(rowsPerChunk, count - i);
                if (!in.read(reinterpret_cast<char*>(rows.data()),
                             static_cast<std::streamsize>(chunkRows * header.stride)))
                    throw std::runtime_error("Truncated PLY: " + path);
                chunkRow = 0;
            }
            const uint8_t* row = rows.data() + chunkRow * header.stride;
            ++chunkRow;
            // Each property is decoded at its own offset with its own type, so mixed files such as
            // double positions with uchar colours work.
            for (size_t p = 0; p < values.size(); ++p)
                values[p] = decode(row + header.properties[p].offset, types[p]);
        }
        // Missing properties, marked by index -1, take the given default.
        const auto value = [&](int index, double fallback) {
            return index >= 0 ? values[static_cast<size_t>(index)] : fallback;
        };
        // Positions were checked to exist above, so their indices are never -1.
        splats.means[3 * i] = static_cast<float>(values[static_cast<size_t>(ix)]);
        splats.means[3 * i + 1] = static_cast<float>(values[static_cast<size_t>(iy)]);
        splats.means[3 * i + 2] = static_cast<float>(values[static_cast<size_t>(iz)]);
        if (splatFile) {
            for (int c = 0; c < 3; ++c) {
                splats.shDc[3 * i + c] = static_cast<float>(value(dc[c], 0.0));
                // Defaults for missing fields: DC 0, scale -5, opacity 0 and the identity rotation
                // (1, 0, 0, 0).
                splats.scales[3 * i + c] = static_cast<float>(value(scale[c], -5.0));
                for (int k = 0; k < 15; ++k)
                    if (restIndex[c][k] >= 0)
                        splats.shRest[45 * i + 3 * k + c] = static_cast<float>(values[restIndex[c][k]]);
            }
            splats.opacity[i] = static_cast<float>(value(opacity, 0.0));
            splats.quats[4 * i] = static_cast<float>(value(rot[0], 1.0));
            for (int j = 1; j < 4; ++j) splats.quats[4 * i + j] = static_cast<float>(value(rot[j], 0.0));
        } else {
            for (int c = 0; c < 3; ++c) {
                // Colours in 0 to 255 become DC terms by centring at 0.5 and dividing by the
                // constant: red 255 gives about 1.77, and the default 200 about 1.008.
                splats.shDc[3 * i + c] =
                    static_cast<float>((value(col[c], 200.0) / 255.0 - 0.5) / 0.282094806432724);
                splats.scales[3 * i + c] = pointScale;
            }
            // Plain points get opacity 4.0 and a first rotation component of 1; the other rotation
            // components and the rest terms are left as resize set them.
            splats.opacity[i] = 4.0f;
            splats.quats[4 * i] = 1.0f;
        }
    }
    return splats;
}

}  // namespace tesk::gs
