// The window's icons, drawn in code with cairo; no image files ship with the
// program. An icon is a drawing handler plus the size it was made for; the
// handler draws into a destination of any width and height, with the origin at
// the bottom-left corner and y growing upwards, as the path data is written.
#pragma once

#include <cairo.h>

#include <functional>

namespace prompt {

// An sRGB colour with alpha, or a grey level with alpha.
struct Colour {
    double r = 0, g = 0, b = 0, a = 1;
    static constexpr Colour grey(double level, double alpha = 1) {
        return Colour{level, level, level, alpha};
    }
    bool operator==(const Colour&) const = default;
};

struct Size {
    double width = 0, height = 0;
};

// The handler reports whether it drew (false without a usable cairo context).
using IconHandler = std::function<bool(cairo_t* cr, double w, double h)>;

struct VectorImage {
    Size size;
    IconHandler draw;
};

// Never instantiated; the five icon makers are the whole interface.
class VectorIcon {
  public:
    VectorIcon() = delete;
    static VectorImage makeWarningIcon(Size size = {24, 24});
    static VectorImage makeDocumentIcon(Size size = {24, 24});
    static VectorImage makeLockIcon(Size size, Colour color);
    static VectorImage makeEyeIcon(Size size, Colour color, bool isClosed = false);
    static VectorImage makeCloseIcon(Size size, Colour color);

    // The window background of the look in force, used by the lock's keyhole
    // at drawing time.
    static void setWindowBackground(Colour c);
    static Colour windowBackground();
};

// A rounded rectangle path; each radius is limited to half of its side.
void roundedRectPath(cairo_t* cr, double x, double y, double w, double h, double rx, double ry);

void setSourceColour(cairo_t* cr, const Colour& c);

}  // namespace prompt
