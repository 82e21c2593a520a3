// Saves what an X11 window shows as a PNG picture, for a person to look at after a driven GUI test.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The number of bits `mask` is shifted left by, and the channel's value scaled to 0..255.
unsigned channel(unsigned long pixel, unsigned long mask) {
    // A zero mask gives 0. Otherwise the lowest set bit gives the shift, and the mask shifted down
    // is the channel's largest value, which is scaled to 255. For example, mask 0xF800 gives shift
    // 11 and top 31, so a field of 31 gives 255 and 16 gives 131.
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const unsigned long top = mask >> shift;
    return unsigned(((pixel & mask) >> shift) * 255 / top);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s WINDOW-ID OUTPUT.png\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    const Window window = Window(std::strtoul(argv[1], nullptr, 0));
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes)) return 1;
    // Reads the window's full current size from its origin, in ZPixmap layout so XGetPixel and the
    // channel masks apply.
    XImage* image = XGetImage(display, window, 0, 0, unsigned(attributes.width), unsigned(attributes.height),
                              AllPlanes, ZPixmap);
    if (!image) {
        std::fprintf(stderr, "cannot read the window\n");
        return 1;
    }
    // Tightly packed 8-bit RGB, row-major, so the stride passed to the PNG writer is width × 3.
    std::vector<unsigned char> rgb(size_t(image->width) * size_t(image->height) * 3);
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            unsigned char* out = &rgb[(size_t(y) * size_t(image->width) + size_t(x)) * 3];
            out[0] = static_cast<unsigned char>(channel(pixel, image->red_mask));
            out[1] = static_cast<unsigned char>(channel(pixel, image->green_mask));
            out[2] = static_cast<unsigned char>(channel(pixel, image->blue_mask));
        }
    // stbi_write_png returns 0 when it cannot write the file; that becomes exit status 1.
    const int written = stbi_write_png(argv[2], image->width, image->height, 3, rgb.data(), image->width * 3);
    XDestroyImage(image);
    XCloseDisplay(display);
    return written ? 0 : 1;
}
