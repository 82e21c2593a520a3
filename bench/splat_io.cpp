// Write and read speed of scene.ply, scene.splat and checkpoints for one million splats, beside a plain
// fwrite/fread of the same number of bytes in the same run. The writers flush to disk before they replace
// the destination, so the fair write baseline is fwrite + fsync; a reader needs fresh memory for what it
// reads, so the read baseline freads into a newly allocated buffer.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/Checkpoint.h"
#include "core/PlyFile.h"
#include "core/Random.h"
#include "core/SplatFile.h"
#include "core/Splats.h"

namespace fs = std::filesystem;
using namespace tesk::gs;

namespace {

double seconds(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const std::string& name, double s, uint64_t bytes) {
    std::printf("%s_time: %.1f ms\n", name.c_str(), s * 1e3);
    // MB here means 1e6 bytes; for example 248e6 bytes in 0.5 s prints 496 MB/s.
    std::printf("%s_rate: %.0f MB/s\n", name.c_str(), bytes / 1e6 / s);
}

void plainWrite(const std::string& path, const std::vector<char>& data, bool sync) {
    FILE* f = std::fopen(path.c_str(), "wb");
    // If the file cannot be opened, the function returns at once, and the timing then measures
    // almost nothing.
    if (!f) return;
    std::fwrite(data.data(), 1, data.size(), f);
    // fflush hands the stdio buffer to the kernel first. Without it, fsync would not cover the
    // tail still held in user space.
    std::fflush(f);
    if (sync) ::fsync(fileno(f));
    std::fclose(f);
}

void plainRead(const std::string& path, uint64_t bytes) {
    // The buffer is allocated inside the timed call, because a reader likewise needs fresh memory
    // for what it reads.
    std::vector<char> data(bytes);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return;
    const size_t n = std::fread(data.data(), 1, data.size(), f);
    (void)n;
    std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument makes std::stoull throw, and nothing here catches it.
    const uint64_t count = argc > 1 ? std::stoull(argv[1]) : 1000000;
    const fs::path dir = fs::temp_directory_path() / ("tesk-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    Splats splats;
    splats.resize(count);
    AdamMoments moments;
    moments.resize(count);
    // A fixed starting state gives the same splat and moment values on every run.
    uint64_t state = 1;
    for (int g = 0; g < kGroupCount; ++g) {
        for (float& v : splats.group(g)) v = static_cast<float>(uniformRandom(state) * 2 - 1);
        for (float& v : moments.m[g]) v = static_cast<float>(uniformRandom(state));
        for (float& v : moments.v[g]) v = static_cast<float>(uniformRandom(state));
    }
    CheckpointHeader header;
    std::printf("splats: %llu count\n", static_cast<unsigned long long>(count));

    struct Format {
        std::string name;
        std::string file;
        std::function<void(const std::string&)> write;
        std::function<void(const std::string&)> read;
    };
    // Each format pairs a writer and a reader on one file name. The readers' results are
    // discarded, because only their time is wanted.
    const std::vector<Format> formats = {
        {"ply", "scene.ply", [&](const std::string& p) { writePly(p, splats, "bench"); },
         [&](const std::string& p) { loadPly(p); }},
        {"splat", "scene.splat", [&](const std::string& p) { writeSplat(p, splats); },
         [&](const std::string& p) { readSplat(p); }},
        {"checkpoint", "checkpoint.tesk",
         [&](const std::string& p) { writeCheckpoint(p, header, splats, moments); },
         [&](const std::string& p) {
             // Fresh containers on every call make the checkpoint read pay for its allocation,
             // like the other readers.
             Splats s;
             AdamMoments m;
             loadCheckpoint(p, s, m);
         }},
    };
    for (const Format& format : formats) {
        const std::string path = (dir / format.file).string();
        const double write = seconds([&] { format.write(path); });
        // The byte count comes from the written file, so both baselines move exactly as many bytes
        // as the format did.
        const uint64_t bytes = fs::file_size(path);
        const double read = seconds([&] { format.read(path); });
        // The buffer's contents do not matter; only its size does.
        std::vector<char> data(bytes, 1);
        // Fresh files, as the writers always write a new side file.
        const std::string plain = (dir / (format.file + ".plain")).string();
        const std::string plainSync = (dir / (format.file + ".plain-sync")).string();
        const double fwriteTime = seconds([&] { plainWrite(plain, data, false); });
        const double fwriteSync = seconds([&] { plainWrite(plainSync, data, true); });
        // The plain read, like the format read above, follows right after its file was written, so
        // the two are timed under like conditions.
        const double freadTime = seconds([&] { plainRead(plain, bytes); });
        report(format.name + "_write", write, bytes);
        report(format.name + "_read", read, bytes);
        report(format.name + "_fwrite", fwriteTime, bytes);
        report(format.name + "_fwrite_fsync", fwriteSync, bytes);
        report(format.name + "_fread", freadTime, bytes);
        // A ratio above 1 means the format's writer was slower than the baseline; for example 0.6
        // s / 0.4 s gives 1.50 x.
        std::printf("%s_write_vs_fwrite_fsync: %.2f x\n", format.name.c_str(), write / fwriteSync);
        std::printf("%s_read_vs_fread: %.2f x\n", format.name.c_str(), read / freadTime);
    }
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing at the end of the run.
    fs::remove_all(dir, ec);
    return 0;
}
