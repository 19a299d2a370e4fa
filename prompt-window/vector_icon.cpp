#include "vector_icon.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace prompt {

namespace {

std::mutex backgroundMu;
Colour backgroundColour = Colour::grey(0.925);

// Runs the shared steps of every handler around the icon's own shapes: a usable
// context, antialiasing on, a y-up coordinate system of w x h.
IconHandler handler(std::function<void(cairo_t*, double, double)> shapes) {
    return [shapes = std::move(shapes)](cairo_t* cr, double w, double h) {
        if (cr == nullptr || cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
            return false;
        }
        cairo_save(cr);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_GOOD);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
        cairo_translate(cr, 0, h);
        cairo_scale(cr, 1, -1);
        cairo_new_path(cr);
        shapes(cr, w, h);
        cairo_restore(cr);
        return true;
    };
}

void ellipseIn(cairo_t* cr, double x, double y, double w, double h) {
    cairo_save(cr);
    cairo_translate(cr, x + w / 2, y + h / 2);
    cairo_scale(cr, w / 2, h / 2);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_close_path(cr);
    cairo_restore(cr);
}

// A quadratic Bezier segment from the current point, as cairo's cubic.
void quadTo(cairo_t* cr, double cx, double cy, double x, double y) {
    double x0 = 0, y0 = 0;
    cairo_get_current_point(cr, &x0, &y0);
    cairo_curve_to(cr, x0 + 2.0 / 3 * (cx - x0), y0 + 2.0 / 3 * (cy - y0), x + 2.0 / 3 * (cx - x),
                   y + 2.0 / 3 * (cy - y), x, y);
}

}  // namespace

void setSourceColour(cairo_t* cr, const Colour& c) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

void roundedRectPath(cairo_t* cr, double x, double y, double w, double h, double rx, double ry) {
    rx = std::clamp(rx, 0.0, w / 2);
    ry = std::clamp(ry, 0.0, h / 2);
    cairo_new_sub_path(cr);
    if (rx <= 0 || ry <= 0) {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    auto corner = [&](double cx, double cy, double a0) {
        cairo_save(cr);
        cairo_translate(cr, cx, cy);
        cairo_scale(cr, rx, ry);
        cairo_arc(cr, 0, 0, 1, a0, a0 + M_PI / 2);
        cairo_restore(cr);
    };
    corner(x + w - rx, y + ry, -M_PI / 2);
    corner(x + w - rx, y + h - ry, 0);
    corner(x + rx, y + h - ry, M_PI / 2);
    corner(x + rx, y + ry, M_PI);
    cairo_close_path(cr);
}

void VectorIcon::setWindowBackground(Colour c) {
    std::lock_guard lock(backgroundMu);
    backgroundColour = c;
}

Colour VectorIcon::windowBackground() {
    std::lock_guard lock(backgroundMu);
    return backgroundColour;
}

VectorImage VectorIcon::makeWarningIcon(Size size) {
    return {size, handler([](cairo_t* cr, double w, double h) {
                cairo_move_to(cr, w / 2, h - 2);
                cairo_line_to(cr, w - 2, 2);
                cairo_line_to(cr, 2, 2);
                cairo_close_path(cr);
                setSourceColour(cr, Colour::grey(1));
                cairo_fill(cr);

                setSourceColour(cr, {0.95, 0.55, 0.05, 1});
                cairo_rectangle(cr, w / 2 - 1.2, 8, 2.4, 7);
                cairo_fill(cr);
                ellipseIn(cr, w / 2 - 1.2, 4, 2.4, 2.4);
                cairo_fill(cr);
            })};
}

VectorImage VectorIcon::makeDocumentIcon(Size size) {
    return {size, handler([](cairo_t* cr, double w, double h) {
                cairo_move_to(cr, 4, 2);
                cairo_line_to(cr, w - 10, 2);
                cairo_line_to(cr, w - 4, 8);
                cairo_line_to(cr, w - 4, h - 2);
                cairo_line_to(cr, 4, h - 2);
                cairo_close_path(cr);
                setSourceColour(cr, Colour::grey(1));
                cairo_fill(cr);

                cairo_move_to(cr, w - 10, 2);
                cairo_line_to(cr, w - 10, 8);
                cairo_line_to(cr, w - 4, 8);
                cairo_close_path(cr);
                setSourceColour(cr, {0.15, 0.45, 0.85, 0.4});
                cairo_fill(cr);

                setSourceColour(cr, {0.12, 0.42, 0.82, 1});
                cairo_rectangle(cr, 7, 7, w - 18, 2);
                cairo_rectangle(cr, 7, 11, w - 14, 2);
                cairo_rectangle(cr, 7, 15, w - 14, 2);
                cairo_fill(cr);
            })};
}

VectorImage VectorIcon::makeLockIcon(Size size, Colour color) {
    // Fixed geometry made for 18 x 18, whatever the size.
    return {size, handler([color](cairo_t* cr, double, double) {
                setSourceColour(cr, color);
                roundedRectPath(cr, 4.5, 8, 9, 8, 4.5, 4.5);
                cairo_set_line_width(cr, 1.8);
                cairo_stroke(cr);

                roundedRectPath(cr, 2.5, 1, 13, 9.5, 2.5, 2.5);
                cairo_fill(cr);

                setSourceColour(cr, VectorIcon::windowBackground());
                ellipseIn(cr, 7.5, 4.5, 3, 3.5);
                cairo_fill(cr);
            })};
}

VectorImage VectorIcon::makeEyeIcon(Size size, Colour color, bool isClosed) {
    return {size, handler([color, isClosed](cairo_t* cr, double w, double h) {
                setSourceColour(cr, color);
                cairo_set_line_width(cr, 1.5);
                cairo_move_to(cr, 2, h / 2);
                quadTo(cr, w / 2, h - 2, w - 2, h / 2);
                quadTo(cr, w / 2, 2, 2, h / 2);
                cairo_close_path(cr);
                cairo_stroke(cr);

                ellipseIn(cr, w / 2 - 3, h / 2 - 3, 6, 6);
                cairo_fill(cr);

                if (isClosed) {
                    cairo_set_line_width(cr, 1.8);
                    cairo_move_to(cr, 3, h - 3);
                    cairo_line_to(cr, w - 3, 3);
                    cairo_stroke(cr);
                }
            })};
}

VectorImage VectorIcon::makeCloseIcon(Size size, Colour color) {
    return {size, handler([color](cairo_t* cr, double w, double h) {
                setSourceColour(cr, color);
                cairo_set_line_width(cr, 1.8);
                cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
                cairo_move_to(cr, 2, 2);
                cairo_line_to(cr, w - 2, h - 2);
                cairo_move_to(cr, w - 2, 2);
                cairo_line_to(cr, 2, h - 2);
                cairo_stroke(cr);
            })};
}

}  // namespace prompt
