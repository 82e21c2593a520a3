# Draws the two interface pictures: a square product mark and a start-screen backdrop.
import math, struct, zlib
def png(path, w, h, px):
    raw = b''.join(b'\x00' + bytes(px[y*w*4:(y+1)*w*4]) for y in range(h))
    def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0)) + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
    open(path, 'wb').write(data)
W = 256; px = bytearray(W*W*4)
for y in range(W):
    for x in range(W):
        u, v = (x + 0.5) / W * 2 - 1, (y + 0.5) / W * 2 - 1
        # rounded square with a soft blue-violet gradient and three overlapping "splats"
        q = max(abs(u), abs(v)); r = 0.22
        dx, dy = max(abs(u) - (0.92 - r), 0), max(abs(v) - (0.92 - r), 0)
        inside = math.hypot(dx, dy) <= r
        if not inside: continue
        t = (u + v + 2) / 4
        c = [int(20 + 40 * t), int(90 + 40 * (1 - t)), int(230 - 40 * t)]
        for (cx, cy, s, col) in ((-0.25, 0.15, 0.38, (255, 214, 10)), (0.25, 0.2, 0.32, (64, 200, 225)), (0.0, -0.25, 0.34, (190, 90, 242))):
            g = math.exp(-((u - cx) ** 2 + (v - cy) ** 2) / (2 * (s * 0.5) ** 2))
            c = [int(c[i] * (1 - 0.8 * g) + col[i] * 0.8 * g) for i in range(3)]
        i = (y * W + x) * 4; px[i:i+4] = bytes(c + [255])
png('AppMark.png', W, W, px)
# Drawn at 2560 x 1600 so that it holds up on a wide screen; the hill line is anti-aliased by its pixel coverage.
BW, BH = 2560, 1600; px = bytearray(BW*BH*4)
ridge = [BH * (0.62 + 0.08 * math.sin(x / BW * 7.0) + 0.04 * math.sin(x / BW * 19.0 + 1.0)) for x in range(BW)]
for y in range(BH):
    v = y / BH
    sky = (40 + 50 * (1 - v), 60 + 60 * (1 - v), 90 + 70 * (1 - v))
    row = bytearray(BW * 4)
    for x in range(BW):
        u = x / BW
        ground = (30 + 20 * u, 50 + 25 * (1 - u), 40)
        a = min(max(y + 0.5 - ridge[x] + 0.5, 0.0), 1.0)
        row[x*4:x*4+4] = bytes([int(sky[k] * (1 - a) + ground[k] * a) for k in range(3)] + [255])
    px[y*BW*4:(y+1)*BW*4] = row
png('HomeBackground.png', BW, BH, px)
