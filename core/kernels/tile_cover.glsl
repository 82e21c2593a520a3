// The tile test of bin_count and bin_write. Both include this file after declaring the buffers uv, rxy,
// conic, opacity and valid and the push block pc {count, width, height, tileSize, tilesX, tilesY}, so
// that they accept exactly the same tiles in the same order.

// Smallest value of the conic's quadratic form over the pixel box [lo, hi] around the centre c.
float boxMinimum(vec2 c, vec3 conic, vec2 lo, vec2 hi) {
    if (c.x >= lo.x && c.x <= hi.x && c.y >= lo.y && c.y <= hi.y) return 0.0;
    float A = max(conic.x, 1e-12), B = conic.y, C = max(conic.z, 1e-12);
    float m = 3.4e38;
    for (int e = 0; e < 2; ++e) {
        float dy = (e == 0 ? lo.y : hi.y) - c.y;
        float dx = clamp(c.x - B * dy / A, lo.x, hi.x) - c.x;
        m = min(m, A * dx * dx + 2.0 * B * dx * dy + C * dy * dy);
    }
    for (int e = 0; e < 2; ++e) {
        float dx = (e == 0 ? lo.x : hi.x) - c.x;
        float dy = clamp(c.y - B * dx / C, lo.y, hi.y) - c.y;
        m = min(m, A * dx * dx + 2.0 * B * dx * dy + C * dy * dy);
    }
    return m;
}

// The tile rectangle of splat g and its alpha threshold; false when the splat touches no tile.
bool tileRect(uint g, out ivec4 rect, out float tau) {
    rect = ivec4(0, 0, -1, -1);
    tau = 0.0;
    if (valid[g] == 0) return false;
    float s = 255.0 * opacity[g];
    if (!(s > 1.0)) return false;
    tau = 2.0 * log(s);
    float T = float(pc.tileSize);
    vec2 c = vec2(uv[2u * g], uv[2u * g + 1u]);
    vec2 r = vec2(rxy[2u * g], rxy[2u * g + 1u]);
    int maxX = int(pc.tilesX) - 1, maxY = int(pc.tilesY) - 1;
    rect.x = clamp(int(floor((c.x - r.x) / T)), 0, maxX);
    rect.z = clamp(int(floor((c.x + r.x) / T)), 0, maxX);
    rect.y = clamp(int(floor((c.y - r.y) / T)), 0, maxY);
    rect.w = clamp(int(floor((c.y + r.y) / T)), 0, maxY);
    return true;
}

// Whether tile (tx, ty) holds a pixel where splat g's alpha reaches 1/255.
bool tileCovered(uint g, int tx, int ty, float tau) {
    int T = int(pc.tileSize);
    vec2 lo = vec2(float(tx * T), float(ty * T));
    vec2 hi = vec2(float(min((tx + 1) * T, int(pc.width))), float(min((ty + 1) * T, int(pc.height))));
    vec2 c = vec2(uv[2u * g], uv[2u * g + 1u]);
    vec3 q = vec3(conic[3u * g], conic[3u * g + 1u], conic[3u * g + 2u]);
    return boxMinimum(c, q, lo, hi) < tau;
}
