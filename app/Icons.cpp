/*
 * Draws the application's small vector icons straight onto a Dear ImGui draw list, so they stay
 * sharp at any size. drawIcon builds one Pen from the centre, half the requested size and a stroke
 * thickness. Each icon case then writes its shape in unit coordinates from -1 to 1, and the Pen
 * maps those to pixels. Two helpers hold shapes that more than one icon reuses or that need a font
 * lookup: a framed landscape picture and a centred question-mark glyph. Nothing is kept between
 * calls; each call draws only from its arguments.
 */
#include "app/Icons.h"

#include <cmath>

#include "app/Theme.h"

namespace tesk::ui {

namespace {

// Unit-coordinate drawing context: c is the icon centre in screen pixels, h is half the icon size,
// t is the stroke thickness and col is the default colour, so a shape written once scales with the
// icon.
struct Pen {
    ImDrawList* list;
    ImVec2 c;
    float h;
    float t;
    ImU32 col;

    // Maps unit coordinates to screen pixels. With size 20, h is 10, and p(0.5, -0.3) lands 5
    // pixels right of the centre and 3 above it, since screen y grows downward.
    ImVec2 p(float x, float y) const { return ImVec2(c.x + x * h, c.y + y * h); }
    void line(float x0, float y0, float x1, float y1, float thickness) const {
        list->AddLine(p(x0, y0), p(x1, y1), col, thickness);
    }
    void rect(float x0, float y0, float x1, float y1, float radius, float thickness) const {
        list->AddRect(p(x0, y0), p(x1, y1), col, radius, 0, thickness);
    }
    void fillRect(float x0, float y0, float x1, float y1, float radius, ImU32 colour) const {
        list->AddRectFilled(p(x0, y0), p(x1, y1), colour, radius);
    }
    void fillTri(float x0, float y0, float x1, float y1, float x2, float y2) const {
        list->AddTriangleFilled(p(x0, y0), p(x1, y1), p(x2, y2), col);
    }
    void poly(std::initializer_list<ImVec2> pts, bool closed, float thickness) const {
        // The point buffer holds eight points; every call in this file passes three or six.
        ImVec2 buf[8];
        int n = 0;
        for (const ImVec2& q : pts) buf[n++] = p(q.x, q.y);
        list->AddPolyline(buf, n, col, closed ? ImDrawFlags_Closed : ImDrawFlags_None, thickness);
    }
    void star(float x, float y, float r) const {
        // k places the inner corners of the four-pointed star on the diagonals. With r 0.72, k is
        // about 0.20, so the waist is far narrower than the tips.
        const float k = 0.28f * r;
        const ImVec2 centre = p(x, y);
        // Alternates tips on the axes at distance r with inner corners at (±k, ±k), going
        // clockwise on screen.
        const ImVec2 ring[8] = {p(x, y - r), p(x + k, y - k), p(x + r, y), p(x + k, y + k),
                                p(x, y + r), p(x - k, y + k), p(x - r, y), p(x - k, y - k)};
        // Fans eight triangles from the centre to each pair of neighbouring ring points; the
        // modulo joins the last corner back to the first tip.
        for (int i = 0; i < 8; ++i) list->AddTriangleFilled(centre, ring[i], ring[(i + 1) % 8], col);
    }
};

// Framed landscape shared by the Image and AddMedia icons: a rounded frame, two filled peaks and a
// sun at the upper right.
void drawImagePicture(const Pen& pen) {
    pen.rect(-0.9f, -0.7f, 0.9f, 0.7f, 1.5f * pen.t, pen.t);
    pen.fillTri(-0.7f, 0.5f, -0.2f, -0.15f, 0.25f, 0.5f);
    pen.fillTri(0.05f, 0.5f, 0.4f, 0.05f, 0.72f, 0.5f);
    pen.list->AddCircleFilled(pen.p(0.45f, -0.35f), 0.14f * pen.h, pen.col);
}

void drawQuestionMark(const Pen& pen, float size) {
    // A null candidate is a font that was not loaded and is skipped; if none is loaded, nothing is
    // drawn.
    ImFont* candidates[] = {fonts.semibold10, fonts.semibold12, fonts.semibold13, fonts.semibold15};
    ImFont* font = nullptr;
    // Chooses the font whose size is nearest 85% of the icon. At size 16 the target is 13.6, so a
    // 15-pixel font (1.4 away) beats a 12-pixel one (1.6 away). The strict comparison keeps the
    // earlier font on a tie.
    const float want = 0.85f * size;
    for (ImFont* candidate : candidates) {
        if (!candidate) continue;
        if (!font || std::fabs(candidate->FontSize - want) < std::fabs(font->FontSize - want))
            font = candidate;
    }
    if (!font) return;
    float gx = 0.0f, gy = 0.0f;
    // The centre of the glyph's box, measured from the text origin, is subtracted from the icon
    // centre so the mark sits in the middle of the ring rather than hanging from its top-left
    // corner. If the glyph is missing, the origin is the centre itself.
    if (const ImFontGlyph* glyph = font->FindGlyphNoFallback('?')) {
        gx = (glyph->X0 + glyph->X1) * 0.5f;
        gy = (glyph->Y0 + glyph->Y1) * 0.5f;
    }
    // floor(x + 0.5) rounds the origin to a whole pixel, keeping the glyph on the font texture's
    // pixel grid so it is not blurred.
    const ImVec2 origin(std::floor(pen.c.x - gx + 0.5f), std::floor(pen.c.y - gy + 0.5f));
    pen.list->AddText(font, font->FontSize, origin, pen.col, "?");
}

}  // namespace

void drawIcon(ImDrawList* drawList, int icon, ImVec2 centre, float size, ImU32 colour) {
    if (!drawList || icon < 0 || icon >= Icon::Count) return;
    // t comes from iconStroke, which never goes below one pixel, so small icons keep visible
    // lines.
    const Pen pen{drawList, centre, size * 0.5f, iconStroke(size), colour};
    const float t = pen.t;
    const float h = pen.h;
    switch (icon) {
        case Icon::Play:
            pen.fillTri(-0.55f, -0.75f, 0.8f, 0.0f, -0.55f, 0.75f);
            break;
        case Icon::Pause:
            pen.fillRect(-0.6f, -0.7f, -0.15f, 0.7f, t, colour);
            pen.fillRect(0.15f, -0.7f, 0.6f, 0.7f, t, colour);
            break;
        case Icon::Stop:
            pen.fillRect(-0.62f, -0.62f, 0.62f, 0.62f, t, colour);
            break;
        case Icon::Home:
            // The roof triangle and the wall rectangle overlap between y -0.1 and -0.05, so no gap
            // shows between them.
            pen.fillTri(-0.95f, -0.05f, 0.0f, -0.9f, 0.95f, -0.05f);
            pen.fillRect(-0.62f, -0.1f, 0.62f, 0.85f, 0.0f, colour);
            // The door is filled in the theme's header colour so it reads as an opening; it only
            // looks cut out where the icon sits on that colour.
            pen.fillRect(-0.18f, 0.3f, 0.18f, 0.86f, 0.0f, ImGui::ColorConvertFloat4ToU32(colour::header));
            break;
        case Icon::Help:
            drawList->AddCircle(centre, 0.92f * h, colour, 24, t);
            drawQuestionMark(pen, size);
            break;
        case Icon::Gear: {
            // The ring is drawn with a stroke of 0.36h around radius 0.5h, covering 0.32h to
            // 0.68h. The teeth start at 0.62h, inside the ring, so they join it without a seam.
            drawList->AddCircle(centre, 0.5f * h, colour, 32, 0.36f * h);
            const float pi = 3.14159265358979f;
            for (int i = 0; i < 8; ++i) {
                // Eight teeth 45° apart, offset by 22.5° so none sits on an axis. Each tooth's
                // angular half-width narrows from 0.26 radians at the base to 0.19 at the tip, so
                // it tapers.
                const float a = i * pi / 4.0f + pi / 8.0f;
                auto at = [&](float d, float phi) {
                    return ImVec2(centre.x + d * std::cos(phi), centre.y + d * std::sin(phi));
                };
                const ImVec2 quad[4] = {at(0.62f * h, a - 0.26f), at(0.95f * h, a - 0.19f),
                                        at(0.95f * h, a + 0.19f), at(0.62f * h, a + 0.26f)};
                drawList->AddConvexPolyFilled(quad, 4, colour);
            }
            break;
        }
        case Icon::ChevronRight:
            // Chevrons are open three-point polylines drawn 1.3 times thicker than the base
            // stroke, so the thin angle still reads at small sizes.
            pen.poly({{-0.25f, -0.55f}, {0.3f, 0.0f}, {-0.25f, 0.55f}}, false, 1.3f * t);
            break;
        case Icon::ChevronDown:
            pen.poly({{-0.55f, -0.25f}, {0.0f, 0.3f}, {0.55f, -0.25f}}, false, 1.3f * t);
            break;
        case Icon::ChevronUp:
            pen.poly({{-0.55f, 0.25f}, {0.0f, -0.3f}, {0.55f, 0.25f}}, false, 1.3f * t);
            break;
        case Icon::Document:
            pen.rect(-0.55f, -0.8f, 0.55f, 0.8f, t, t);
            pen.line(-0.3f, -0.3f, 0.3f, -0.3f, t);
            pen.line(-0.3f, 0.05f, 0.3f, 0.05f, t);
            pen.line(-0.3f, 0.4f, 0.15f, 0.4f, t);
            break;
        case Icon::OpenExternal:
            pen.rect(-0.75f, -0.5f, 0.5f, 0.75f, t, t);
            pen.line(-0.05f, 0.05f, 0.75f, -0.75f, t);
            pen.poly({{0.25f, -0.8f}, {0.8f, -0.8f}, {0.8f, -0.25f}}, false, t);
            break;
        case Icon::Info:
            drawList->AddCircle(centre, 0.92f * h, colour, 24, t);
            drawList->AddCircleFilled(pen.p(0.0f, -0.42f), 0.9f * t, colour);
            pen.line(0.0f, -0.12f, 0.0f, 0.5f, 1.2f * t);
            break;
        case Icon::Close:
            pen.line(-0.6f, -0.6f, 0.6f, 0.6f, 1.3f * t);
            pen.line(0.6f, -0.6f, -0.6f, 0.6f, 1.3f * t);
            break;
        case Icon::Check:
            pen.poly({{-0.65f, 0.0f}, {-0.2f, 0.5f}, {0.7f, -0.55f}}, false, 1.5f * t);
            break;
        case Icon::Folder:
            pen.poly({{-0.9f, 0.75f},
                      {-0.9f, -0.75f},
                      {-0.2f, -0.75f},
                      {-0.05f, -0.45f},
                      {0.9f, -0.45f},
                      {0.9f, 0.75f}},
                     true, t);
            break;
        case Icon::AddMedia:
            drawImagePicture(pen);
            // A disc in the window background colour masks the picture's lower-right corner before
            // the plus is drawn; the plus must come after it, or the disc would cover it. The plus
            // reaches x 1.1, slightly beyond the unit box.
            drawList->AddCircleFilled(pen.p(0.85f, 0.7f), 0.42f * h,
                                      ImGui::ColorConvertFloat4ToU32(colour::windowBackground));
            pen.line(0.85f, 0.45f, 0.85f, 0.95f, 1.2f * t);
            pen.line(0.6f, 0.7f, 1.1f, 0.7f, 1.2f * t);
            break;
        case Icon::Points:
            pen.line(-0.7f, 0.5f, -0.1f, -0.6f, t);
            pen.line(-0.1f, -0.6f, 0.7f, 0.2f, t);
            // The closing edge of the triangle is drawn thinner than the other two.
            pen.line(-0.7f, 0.5f, 0.7f, 0.2f, 0.6f * t);
            drawList->AddCircleFilled(pen.p(-0.7f, 0.5f), 0.2f * h, colour);
            drawList->AddCircleFilled(pen.p(-0.1f, -0.6f), 0.2f * h, colour);
            drawList->AddCircleFilled(pen.p(0.7f, 0.2f), 0.2f * h, colour);
            break;
        case Icon::Layers:
            // Three diamonds spaced 0.35 apart vertically, each 0.7 tall, so neighbours overlap;
            // the first spans y -0.8 to -0.1.
            for (float f : {-0.45f, -0.1f, 0.25f})
                drawList->AddQuad(pen.p(0.0f, f - 0.35f), pen.p(0.85f, f), pen.p(0.0f, f + 0.35f),
                                  pen.p(-0.85f, f), colour, t);
            break;
        case Icon::Terminal:
            pen.rect(-0.9f, -0.7f, 0.9f, 0.7f, 1.5f * t, t);
            pen.poly({{-0.55f, -0.3f}, {-0.2f, 0.0f}, {-0.55f, 0.3f}}, false, t);
            pen.line(0.0f, 0.35f, 0.5f, 0.35f, t);
            break;
        case Icon::Cube:
            pen.poly(
                {{0.0f, -0.9f}, {0.8f, -0.45f}, {0.8f, 0.45f}, {0.0f, 0.9f}, {-0.8f, 0.45f}, {-0.8f, -0.45f}},
                true, t);
            pen.poly({{-0.8f, -0.45f}, {0.0f, 0.0f}, {0.8f, -0.45f}}, false, t);
            pen.line(0.0f, 0.0f, 0.0f, 0.9f, t);
            break;
        case Icon::Tray:
            pen.poly(
                {{-0.9f, 0.1f}, {-0.9f, 0.7f}, {0.9f, 0.7f}, {0.9f, 0.1f}, {0.55f, -0.6f}, {-0.55f, -0.6f}},
                true, t);
            pen.line(-0.9f, 0.1f, 0.9f, 0.1f, t);
            break;
        case Icon::Warning:
            drawList->AddTriangle(pen.p(0.0f, -0.85f), pen.p(0.9f, 0.75f), pen.p(-0.9f, 0.75f), colour,
                                  1.2f * t);
            pen.line(0.0f, -0.3f, 0.0f, 0.25f, 1.3f * t);
            drawList->AddCircleFilled(pen.p(0.0f, 0.5f), t, colour);
            break;
        case Icon::Image:
            drawImagePicture(pen);
            break;
        case Icon::Film:
            pen.rect(-0.9f, -0.65f, 0.9f, 0.65f, t, t);
            // Sprocket holes, four along the top edge and four along the bottom, each 0.16 wide
            // and centred on f.
            for (float f : {-0.65f, -0.22f, 0.21f, 0.64f}) {
                pen.fillRect(f - 0.08f, -0.55f, f + 0.08f, -0.4f, 0.0f, colour);
                pen.fillRect(f - 0.08f, 0.4f, f + 0.08f, 0.55f, 0.0f, colour);
            }
            break;
        case Icon::Globe: {
            drawList->AddCircle(centre, 0.9f * h, colour, 24, t);
            // An unrotated ellipse as a closed polyline (this Dear ImGui has no ellipse primitive).
            ImVec2 pts[24];
            // The points run around an ellipse with horizontal radius 0.4h and vertical radius
            // 0.9h, so it touches the 0.9h circle at top and bottom like a meridian.
            for (int i = 0; i < 24; ++i) {
                const float a = i * 2.0f * 3.14159265f / 24.0f;
                pts[i] = ImVec2(centre.x + 0.4f * h * std::cos(a), centre.y + 0.9f * h * std::sin(a));
            }
            drawList->AddPolyline(pts, 24, colour, ImDrawFlags_Closed, t);
            pen.line(-0.9f, 0.0f, 0.9f, 0.0f, t);
            break;
        }
        case Icon::FrameStrip:
            pen.rect(-0.9f, -0.45f, 0.9f, 0.45f, t, t);
            // Four frames 0.2 wide at a pitch of 0.38, leaving 0.18 between neighbours.
            for (float x : {-0.65f, -0.27f, 0.11f, 0.49f})
                pen.fillRect(x, -0.2f, x + 0.2f, 0.2f, 0.0f, colour);
            break;
        case Icon::Sparkles:
            // A large star at the lower left and a half-size one at the upper right.
            pen.star(-0.18f, 0.18f, 0.72f);
            pen.star(0.6f, -0.55f, 0.36f);
            break;
        default:
            break;
    }
}

}  // namespace tesk::ui
