/*
 * Exercises the GPU parameter store of splat groups: allocation, host round trips and refusals,
 * and the Adam, gradient-statistics and noise kernels, each checked against a CPU copy written in
 * this file. A ParameterStore is allocated for a capacity, then filled by upload, which sets
 * count. Kernels are recorded into a CommandRecorder and run only at submitAndWait. After that,
 * download reads the first splats back into Splats and, optionally, AdamMoments. Training stores
 * also hold per-group gradient and moment buffers plus the per-splat gradSum and gradHits; plain
 * stores hold parameters only.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/CommandRecorder.h"
#include "core/GpuBuffer.h"
#include "core/ParameterStore.h"
#include "core/VulkanContext.h"
#include "tests/support/GpuTestSupport.h"

namespace tesk::gs {
namespace {

using test::gpuContext;
using test::gpuRegistry;

// Every group gets uniform values in −2 to 2, after resize has sized each group for n splats.
Splats randomSplats(uint64_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    Splats s;
    s.resize(n);
    for (int g = 0; g < kGroupCount; ++g)
        for (float& v : s.group(g)) v = dist(gen);
    return s;
}

// m is drawn in −0.5 to 0.5 and v in 0 to 1, so v stays non-negative for the square root in the
// update.
AdamMoments randomMoments(uint64_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    AdamMoments m;
    m.resize(n);
    for (int g = 0; g < kGroupCount; ++g) {
        for (float& v : m.m[g]) v = dist(gen) - 0.5f;
        for (float& v : m.v[g]) v = dist(gen);
    }
    return m;
}

// n floats of 4 bytes, read from offset 0.
std::vector<float> downloadFloats(Transfer& transfer, const GpuBuffer& buffer, uint64_t n) {
    std::vector<float> out(n);
    transfer.download(buffer, out.data(), n * 4, 0);
    return out;
}

TEST(ParameterStoreTest, AllocateShapesAndZeroedOptimizerState) {
    VulkanContext& ctx = gpuContext();
    // 236 bytes is 59 floats per splat: 3 + 3 + 4 + 1 + 3 + 45. With training, 952 = 4 × 236 + 8,
    // which matches parameters, gradients and both moments per group plus gradSum and gradHits per
    // splat.
    EXPECT_EQ(ParameterStore::bytesPerSplat(false), 236u);
    EXPECT_EQ(ParameterStore::bytesPerSplat(true), 952u);

    ParameterStore plain;
    // Capacity 0 comes back as 1, so every group still gets a buffer; count stays 0.
    plain.allocate(ctx, 0, false);
    EXPECT_EQ(plain.capacity, 1u);
    EXPECT_EQ(plain.count, 0u);
    EXPECT_FALSE(plain.training);
    for (int g = 0; g < kGroupCount; ++g) {
        EXPECT_TRUE(plain.params[g]);
        EXPECT_EQ(plain.params[g].name(), kGroupNames[g]);
        // A plain store has no gradient, moment or statistics buffers.
        EXPECT_FALSE(plain.grads[g]);
        EXPECT_FALSE(plain.adamM[g]);
        EXPECT_FALSE(plain.adamV[g]);
    }
    EXPECT_FALSE(plain.gradSum);
    EXPECT_FALSE(plain.gradHits);

    ParameterStore store;
    store.allocate(ctx, 37, true);
    EXPECT_EQ(store.capacity, 37u);
    EXPECT_TRUE(store.training);
    Transfer transfer(ctx);
    for (int g = 0; g < kGroupCount; ++g) {
        // All gradient buffers share one name, while parameter buffers carry their group's name.
        EXPECT_EQ(store.grads[g].name(), "grad");
        // At least capacity × floats per splat × 4 bytes; a larger buffer also passes.
        EXPECT_GE(store.params[g].size(), 37u * kGroupFloats[g] * 4);
        for (const GpuBuffer* b : {&store.adamM[g], &store.adamV[g]}) {
            // Both moment sets read back as zeros right after allocate.
            for (float v : downloadFloats(transfer, *b, 37u * kGroupFloats[g])) ASSERT_EQ(v, 0.0f);
        }
    }
    for (float v : downloadFloats(transfer, store.gradSum, 37)) ASSERT_EQ(v, 0.0f);
    for (float v : downloadFloats(transfer, store.gradHits, 37)) ASSERT_EQ(v, 0.0f);

    // Moving hands over every buffer and empties the source, which is then assigned back.
    ParameterStore moved = std::move(store);
    EXPECT_EQ(moved.capacity, 37u);
    EXPECT_TRUE(moved.gradHits);
    EXPECT_EQ(store.capacity, 0u);  // NOLINT(bugprone-use-after-move): a moved-from store is empty
    EXPECT_FALSE(store.params[0]);
    store = std::move(moved);

    // clear releases every buffer and resets capacity and count.
    store.clear();
    EXPECT_EQ(store.capacity, 0u);
    EXPECT_EQ(store.count, 0u);
    EXPECT_FALSE(store.params[0]);
    EXPECT_FALSE(store.gradSum);
}

TEST(ParameterStoreTest, FailedAllocateLeavesAnEmptyStore) {
    VulkanContext& ctx = gpuContext();
    ParameterStore store;
    store.allocate(ctx, 8, true);
    // sh_rest (180 bytes a splat) is the first buffer past the single-allocation limit; the groups before
    // it are created and must not survive the failure.
    const uint64_t capacity = ctx.info().maxAllocationSize / 180 + 1;
    // Training is off, so only parameter buffers are attempted.
    EXPECT_THROW(store.allocate(ctx, capacity, false), std::runtime_error);
    EXPECT_EQ(store.capacity, 0u);
    EXPECT_EQ(store.count, 0u);
    // The earlier 8-splat allocation is gone as well: the store ends empty rather than restored.
    for (int g = 0; g < kGroupCount; ++g) EXPECT_FALSE(store.params[g]) << kGroupNames[g];
    // The store stays usable after the failure.
    store.allocate(ctx, 4, false);
    EXPECT_EQ(store.capacity, 4u);
}

TEST(ParameterStoreTest, UploadDownloadRoundTrip) {
    VulkanContext& ctx = gpuContext();
    Transfer transfer(ctx);
    ParameterStore store;
    store.allocate(ctx, 50, true);

    const Splats splats = randomSplats(50, 1);
    const AdamMoments moments = randomMoments(50, 2);
    store.upload(transfer, splats, &moments);
    EXPECT_EQ(store.count, 50u);

    Splats back;
    // Set before download to show that download keeps it.
    back.shDegree = 2;
    AdamMoments backMoments;
    // Moments come back too, because the store was allocated for training.
    store.download(transfer, back, &backMoments, 50);
    EXPECT_EQ(back.count, 50u);
    EXPECT_EQ(back.shDegree, 2);  // left as it was
    for (int g = 0; g < kGroupCount; ++g) {
        EXPECT_EQ(back.group(g), splats.group(g)) << kGroupNames[g];
        EXPECT_EQ(backMoments.m[g], moments.m[g]) << kGroupNames[g];
        EXPECT_EQ(backMoments.v[g], moments.v[g]) << kGroupNames[g];
    }

    // A partial download of the first splats.
    Splats few;
    // Three splats return the first three of each group; sh_rest holds 45 floats per splat.
    store.download(transfer, few, nullptr, 3);
    EXPECT_EQ(few.count, 3u);
    EXPECT_EQ(few.shRest.size(), 3u * 45);
    EXPECT_TRUE(std::equal(few.shRest.begin(), few.shRest.end(), splats.shRest.begin()));

    Splats none;
    // A count of 0 is accepted and yields empty groups.
    store.download(transfer, none, nullptr, 0);
    EXPECT_EQ(none.count, 0u);
    EXPECT_TRUE(none.means.empty());
}

TEST(ParameterStoreTest, UploadRefusals) {
    VulkanContext& ctx = gpuContext();
    Transfer transfer(ctx);
    ParameterStore store;
    store.allocate(ctx, 10, true);
    const Splats ten = randomSplats(10, 3);
    // Ten splats fill capacity 10 exactly.
    store.upload(transfer, ten, nullptr);  // exactly the capacity
    EXPECT_EQ(store.count, 10u);

    const Splats eleven = randomSplats(11, 4);
    try {
        store.upload(transfer, eleven, nullptr);
        FAIL() << "expected a refusal";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "upload beyond GPU capacity");
    }
    EXPECT_EQ(store.count, 10u);

    // Host arrays shorter than the count are refused before anything is read or written.
    Splats shortSplats = randomSplats(5, 5);
    // The count stays 5 while sh_rest holds only 4 splats' worth.
    shortSplats.shRest.resize(4 * 45);
    EXPECT_THROW(store.upload(transfer, shortSplats, nullptr), std::logic_error);
    AdamMoments shortMoments = randomMoments(5, 6);
    // One moment group is short: v of group 2 has 3 floats instead of 5 splats' worth.
    shortMoments.v[2].resize(3);
    EXPECT_THROW(store.upload(transfer, randomSplats(5, 7), &shortMoments), std::logic_error);
    EXPECT_EQ(store.count, 10u);
    Splats back;
    // The earlier ten splats are intact, so neither refused upload wrote anything.
    store.download(transfer, back, nullptr, 10);
    EXPECT_EQ(back.means, ten.means);

    // Asking for 11 splats when count is 10 is refused.
    EXPECT_THROW(store.download(transfer, back, nullptr, 11), std::logic_error);
}

TEST(ParameterStoreTest, MomentsOnAStoreWithoutTrainingAreIgnored) {
    VulkanContext& ctx = gpuContext();
    Transfer transfer(ctx);
    ParameterStore store;
    store.allocate(ctx, 6, false);
    const Splats splats = randomSplats(6, 8);
    const AdamMoments moments = randomMoments(6, 9);
    // The store has no moment buffers, so these moments are dropped.
    store.upload(transfer, splats, &moments);

    Splats back;
    // Starts with two splats of random moments; download must resize to 6 splats and zero every
    // value.
    AdamMoments backMoments = randomMoments(2, 10);  // stale content must not survive
    store.download(transfer, back, &backMoments, 6);
    EXPECT_EQ(back.quats, splats.quats);
    for (int g = 0; g < kGroupCount; ++g) {
        ASSERT_EQ(backMoments.m[g].size(), 6u * kGroupFloats[g]);
        for (float v : backMoments.m[g]) ASSERT_EQ(v, 0.0f);
        for (float v : backMoments.v[g]) ASSERT_EQ(v, 0.0f);
    }
}

// CPU copy of the adam kernel.
void cpuAdam(float& p, float g, float& m, float& v, const AdamPush& a) {
    // Non-finite gradients become zero before the moment updates, so one NaN cannot spread into m,
    // v or the parameter.
    if (!std::isfinite(g)) g = 0.0f;
    // fma rounds once, giving m = β1·m + (1 − β1)·g with a single rounding on the host.
    m = std::fma(a.beta1, m, (1.0f - a.beta1) * g);
    v = std::fma(a.beta2, v, (1.0f - a.beta2) * g * g);
    // Bias corrections arrive precomputed: the step is lr/bias1 · m divided by √v/sqrtBias2 + eps.
    p -= ((a.lr / a.bias1) * m) / (std::sqrt(v) / a.sqrtBias2 + a.eps);
}

TEST(ParameterStoreTest, AdamMatchesCpuAndNeutralisesNonFiniteGradients) {
    VulkanContext& ctx = gpuContext();
    Transfer transfer(ctx);
    CommandRecorder rec(ctx, gpuRegistry());
    const uint64_t n = 300;
    ParameterStore store;
    store.allocate(ctx, n, true);

    // Group 1 gets gradients with NaN and infinities where group 4 (same layout) gets zeros; both groups
    // start from the same parameters and moments and must end bit-identical.
    Splats splats = randomSplats(n, 11);
    AdamMoments moments = randomMoments(n, 12);
    // scales and sh_dc both hold 3 floats per splat, so after this copy groups 1 and 4 start
    // identical.
    splats.shDc = splats.scales;
    moments.m[4] = moments.m[1];
    moments.v[4] = moments.v[1];
    store.upload(transfer, splats, &moments);

    std::mt19937 gen(13);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<std::vector<float>> grads(kGroupCount);
    for (int g = 0; g < kGroupCount; ++g) {
        grads[g].resize(n * kGroupFloats[g]);
        for (float& v : grads[g]) v = dist(gen);
    }
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::quiet_NaN()};
    // Every third entry of group 1 cycles through NaN, +inf, −inf and −NaN, with zero at the same
    // places in group 4. All other entries are shared.
    for (size_t i = 0; i < grads[1].size(); ++i) {
        if (i % 3 == 0) {
            grads[1][i] = specials[(i / 3) % 4];
            grads[4][i] = 0.0f;
        } else {
            grads[4][i] = grads[1][i];
        }
    }
    for (int g = 0; g < kGroupCount; ++g)
        transfer.upload(store.grads[g], grads[g].data(), grads[g].size() * 4, 0);

    const uint32_t t = 7;
    const float lr = 0.01f;
    // One Adam dispatch per group at step 7, all run by a single submit.
    for (int g = 0; g < kGroupCount; ++g) store.recordAdam(rec, g, lr, t);
    rec.submitAndWait();

    Splats after;
    AdamMoments afterMoments;
    store.download(transfer, after, &afterMoments, n);
    // Bit-identical results show that each special gradient was treated exactly like a zero.
    EXPECT_EQ(after.scales, after.shDc);
    EXPECT_EQ(afterMoments.m[1], afterMoments.m[4]);
    EXPECT_EQ(afterMoments.v[1], afterMoments.v[4]);

    for (int g = 0; g < kGroupCount; ++g) {
        // A group's push block covers n × its floats per splat entries.
        const AdamPush push = adamPushBlock(static_cast<uint32_t>(n * kGroupFloats[g]), lr, t);
        for (size_t i = 0; i < grads[g].size(); ++i) {
            float p = splats.group(g)[i], m = moments.m[g][i], v = moments.v[g][i];
            cpuAdam(p, grads[g][i], m, v, push);
            // Parameters within 1e-5 relative, or absolute below magnitude 1; moments within 1e-6
            // absolute.
            ASSERT_NEAR(after.group(g)[i], p, 1e-5f * std::max(1.0f, std::abs(p)))
                << kGroupNames[g] << " " << i;
            ASSERT_NEAR(afterMoments.m[g][i], m, 1e-6f) << kGroupNames[g] << " " << i;
            ASSERT_NEAR(afterMoments.v[g][i], v, 1e-6f) << kGroupNames[g] << " " << i;
        }
    }
}

TEST(ParameterStoreTest, AdamFirstStepMovesByTheLearningRate) {
    VulkanContext& ctx = gpuContext();
    Transfer transfer(ctx);
    CommandRecorder rec(ctx, gpuRegistry());
    ParameterStore store;
    store.allocate(ctx, 4, true);
    Splats splats;
    splats.resize(4);
    // Zero parameters, and the moments are zero from allocate.
    store.upload(transfer, splats, nullptr);
    const std::vector<float> grad = {0.5f, -3.0f, 1e-3f,  -20.0f, 7.0f,  -0.25f,
                                     2.0f, -1.0f, 0.125f, 4.0f,   -8.0f, 1.5f};
    transfer.upload(store.grads[0], grad.data(), grad.size() * 4, 0);

    // At t = 1, bias1 = 0.1 and sqrtBias2 = √0.001. From zero moments, m = 0.1g and v = 0.001g²,
    // so m/bias1 = g and √v/sqrtBias2 = |g|. Each mean therefore moves by −0.05·g/(|g| + eps),
    // about −0.05·sign(g).
    const AdamPush push = adamPushBlock(12, 0.05f, 1);
    EXPECT_FLOAT_EQ(push.bias1, 0.1f);
    EXPECT_FLOAT_EQ(push.sqrtBias2, std::sqrt(0.001f));
    // By step 100000 both corrections equal 1 to float precision.
    const AdamPush late = adamPushBlock(12, 0.05f, 100000);
    EXPECT_FLOAT_EQ(late.bias1, 1.0f);
    EXPECT_NEAR(late.sqrtBias2, 1.0f, 1e-6);
    store.recordAdam(rec, 0, 0.05f, 1);
    rec.submitAndWait();
    Splats after;
    store.download(transfer, after, nullptr, 4);
    for (size_t i = 0; i < grad.size(); ++i)
        EXPECT_NEAR(after.means[i], grad[i] > 0 ? -0.05f : 0.05f, 1e-6f) << i;

    // Step 0 would divide by zero bias corrections.
    EXPECT_THROW(adamPushBlock(12, 0.05f, 0), std::logic_error);
    // Refused before anything is recorded.
    EXPECT_THROW(store.recordAdam(rec, 0, 0.05f, 0), std::logic_error);
    EXPECT_FALSE(rec.recording());
}

TEST(ParameterStoreTest, GradStatsModes) {
    VulkanContext& ctx = gpuContext();
    Transfer transfer(ctx);
    CommandRecorder rec(ctx, gpuRegistry());
    const uint32_t n = 700;  // several work groups
    ParameterStore store;
    // Five slots past the 700 live splats check that the kernel stops at count.
    store.allocate(ctx, n + 5, true);
    Splats splats;
    splats.resize(n);
    store.upload(transfer, splats, nullptr);

    std::mt19937 gen(21);
    std::uniform_real_distribution<float> dist(-0.01f, 0.01f);
    std::vector<float> dUv(2 * (n + 5));
    for (float& v : dUv) v = dist(gen);
    std::vector<int32_t> valid(n + 5);
    // Every third splat is invalid, starting with splat 0.
    for (size_t i = 0; i < valid.size(); ++i) valid[i] = (i % 3 != 0) ? 1 : 0;
    GpuBuffer dUvBuf(ctx, dUv.size() * 4, BufferKind::Device, "d_uv");
    GpuBuffer validBuf(ctx, valid.size() * 4, BufferKind::Device, "valid");
    transfer.upload(dUvBuf, dUv.data(), dUv.size() * 4, 0);
    transfer.upload(validBuf, valid.data(), valid.size() * 4, 0);

    // hw and hh multiply the two d_uv components in the Vanilla mode.
    const float hw = 320.0f, hh = 240.0f;
    // Twice MCMC, then once Vanilla, accumulated.
    store.recordGradStats(rec, dUvBuf, validBuf, kGradStatsMcmc, hw, hh);
    store.recordGradStats(rec, dUvBuf, validBuf, kGradStatsMcmc, hw, hh);
    rec.submitAndWait();
    std::vector<float> sum = downloadFloats(transfer, store.gradSum, n + 5);
    std::vector<float> hits = downloadFloats(transfer, store.gradHits, n + 5);
    for (uint32_t i = 0; i < n; ++i) {
        const float len = std::sqrt(dUv[2 * i] * dUv[2 * i] + dUv[2 * i + 1] * dUv[2 * i + 1]);
        ASSERT_NEAR(sum[i], 2.0f * len, 1e-6f) << i;  // every splat, unscaled
        // Hits count only valid splats.
        ASSERT_EQ(hits[i], valid[i] ? 2.0f : 0.0f) << i;
    }
    for (uint32_t i = n; i < n + 5; ++i) ASSERT_EQ(sum[i], 0.0f);  // beyond the live count

    // Vanilla adds to the existing sums and hits instead of resetting them.
    store.recordGradStats(rec, dUvBuf, validBuf, kGradStatsVanilla, hw, hh);
    rec.submitAndWait();
    const std::vector<float> sum2 = downloadFloats(transfer, store.gradSum, n);
    const std::vector<float> hits2 = downloadFloats(transfer, store.gradHits, n);
    for (uint32_t i = 0; i < n; ++i) {
        if (!valid[i]) {
            ASSERT_EQ(sum2[i], sum[i]) << i;  // untouched
            ASSERT_EQ(hits2[i], hits[i]) << i;
            continue;
        }
        const float sx = dUv[2 * i] * hw, sy = dUv[2 * i + 1] * hh;
        // For example, d_uv (0.003, −0.004) becomes (0.96, −0.96), which adds √1.8432 ≈ 1.358.
        ASSERT_NEAR(sum2[i], sum[i] + std::sqrt(sx * sx + sy * sy), 1e-4f) << i;
        // Two MCMC hits plus one Vanilla hit.
        ASSERT_EQ(hits2[i], 3.0f) << i;
    }
}

// CPU copy of the add_noise hash and displacement.
void pcg4d(uint32_t v[4]) {
    // Each lane takes the same affine step, then the lanes feed one another, then a shift-xor,
    // then a second cross-feed; all arithmetic wraps modulo 2^32.
    for (int k = 0; k < 4; ++k) v[k] = v[k] * 1664525u + 1013904223u;
    v[0] += v[1] * v[3];
    v[1] += v[2] * v[0];
    v[2] += v[0] * v[1];
    v[3] += v[1] * v[2];
    for (int k = 0; k < 4; ++k) v[k] ^= v[k] >> 16;
    v[0] += v[1] * v[3];
    v[1] += v[2] * v[0];
    v[2] += v[0] * v[1];
    v[3] += v[1] * v[2];
}

void cross(const float a[3], const float b[3], float out[3]) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

void cpuNoise(const Splats& s, uint32_t i, uint32_t step, uint64_t seed, float scale, float out[3]) {
    // Splat index, step and both halves of the 64-bit seed form the four hash lanes, so each splat
    // and each step gets its own draw.
    uint32_t h[4] = {i, step, static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32) ^ 0x9E3779B9u};
    pcg4d(h);
    // The +0.5 keeps u above zero, so log(u) in the Box–Muller radius stays finite.
    auto u = [](uint32_t k) { return (static_cast<float>(k) + 0.5f) * 2.3283064365386963e-10f; };
    auto a = [](uint32_t k) { return (static_cast<float>(k) + 0.5f) * 1.462918119976564e-09f; };
    const float r1 = std::sqrt(-2.0f * std::log(u(h[0]))), r2 = std::sqrt(-2.0f * std::log(u(h[2])));
    // Three normal samples: two share the first radius with angle h[1], and the third uses the
    // second radius with angle h[3].
    float n[3] = {r1 * std::cos(a(h[1])), r1 * std::sin(a(h[1])), r2 * std::cos(a(h[3]))};
    // Each axis is stretched by exp of the stored scale.
    for (int k = 0; k < 3; ++k) n[k] *= std::exp(s.scales[3 * i + k]);
    float q[4];
    float len = 0.0f;
    for (int k = 0; k < 4; ++k) len += s.quats[4 * i + k] * s.quats[4 * i + k];
    // The 1e-12 floor keeps a zero quaternion from dividing by zero.
    len = std::max(std::sqrt(len), 1e-12f);
    for (int k = 0; k < 4; ++k) q[k] = s.quats[4 * i + k] / len;
    float kk[3], c2[3];
    cross(q + 1, n, kk);
    for (float& e : kk) e *= 2.0f;
    cross(q + 1, kk, c2);
    // n + w·(2 v×n) + v×(2 v×n) rotates n by the unit quaternion (w, v) without building a matrix.
    for (int k = 0; k < 3; ++k) n[k] = n[k] + q[0] * kk[k] + c2[k];
    const float o = 1.0f / (1.0f + std::exp(-s.opacity[i]));
    // A steep gate on the sigmoid opacity o: 0.5 at o = 0.005, near 1 below and near 0 above. For
    // logit 10, o ≈ 0.99995 and exp(99.5) overflows float to infinity, so the gate is exactly 0.
    const float gate = 1.0f / (1.0f + std::exp(100.0f * (o - 0.005f)));
    for (int k = 0; k < 3; ++k) out[k] = n[k] * gate * scale;
}

TEST(ParameterStoreTest, AddNoiseIsDeterministicAndMatchesCpu) {
    VulkanContext& ctx = gpuContext();
    Transfer transfer(ctx);
    CommandRecorder rec(ctx, gpuRegistry());
    const uint32_t n = 600;
    ParameterStore store;
    store.allocate(ctx, n, true);
    Splats splats = randomSplats(n, 31);
    for (uint32_t i = 0; i < n; ++i) {
        // Logit 10 for every fifth splat. The rest get −8, −4 or 0 by i % 3; for example, −8 gives
        // o ≈ 0.00034 and a gate near 0.61.
        splats.opacity[i] = (i % 5 == 0) ? 10.0f : -8.0f + 4.0f * static_cast<float>(i % 3);  // mostly faint
        // Scales −1, −0.7 and −0.4 per axis, stretches of about 0.37 to 0.67.
        for (int k = 0; k < 3; ++k) splats.scales[3 * i + k] = -1.0f + 0.3f * k;
    }
    // Zero means, so the downloaded means are the displacement alone.
    splats.means.assign(splats.means.size(), 0.0f);
    const uint64_t seed = 0x123456789ABCDEF0ull;
    const float scale = 0.5f;

    auto run = [&](uint32_t step) {
        // Re-uploading restores the zero means before each run, because the noise changes the
        // stored means.
        store.upload(transfer, splats, nullptr);
        store.recordAddNoise(rec, step, seed, scale);
        rec.submitAndWait();
        Splats out;
        store.download(transfer, out, nullptr, n);
        return out.means;
    };
    const std::vector<float> first = run(42);
    const std::vector<float> again = run(42);
    // The same step and seed repeat bit for bit.
    EXPECT_EQ(first, again);
    const std::vector<float> other = run(43);
    EXPECT_NE(first, other);

    size_t moved = 0;
    for (uint32_t i = 0; i < n; ++i) {
        float expect[3];
        cpuNoise(splats, i, 42, seed, scale, expect);
        for (int k = 0; k < 3; ++k) {
            // 2e-5 absolute plus 0.02% relative, allowing for host and GPU differences in log,
            // sin, cos and exp.
            ASSERT_NEAR(first[3 * i + k], expect[k], 2e-5f + 2e-4f * std::abs(expect[k])) << i << " " << k;
        }
        if (splats.opacity[i] == 10.0f) {
            for (int k = 0; k < 3; ++k) ASSERT_EQ(first[3 * i + k], 0.0f) << i;  // opaque splats stay put
        } else if (first[3 * i] != 0.0f) {
            // Counts splats whose x coordinate moved.
            ++moved;
        }
    }
    // The 480 splats without logit 10 all get non-zero gates, so well over 300 should move.
    EXPECT_GT(moved, n / 2);
}

}  // namespace
}  // namespace tesk::gs
