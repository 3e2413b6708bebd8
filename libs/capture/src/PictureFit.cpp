/*
 * Places a picture in a target and derives the matrix that turns its Y, Cb, Cr codes into RGB.
 * fitRects gives the source part to read and the centred target rectangle. yccToRgbRows gives
 * three rows of four floats, the fourth an offset, so a channel is one dot product with (Y, Cb,
 * Cr, 1). Neither function keeps state.
 */
#include <qn/capture/PictureFit.h>

#include <algorithm>
#include <cmath>

namespace qn::capture {

FitRects fitRects(int sw, int sh, int tw, int th, scanout::FitMode fit) {
    FitRects r;
    r.source = {0, 0, sw, sh};
    r.target = {0, 0, tw, th};
    if (sw <= 0 || sh <= 0 || tw <= 0 || th <= 0) return r;
    if (fit == scanout::FitMode::Fit) {
        // The smaller ratio keeps the whole picture visible: 1920 x 1080 into 1280 x 1024 gives s
        // = 2/3, so 1280 x 720 at y = 152.
        const double s = std::min(static_cast<double>(tw) / sw, static_cast<double>(th) / sh);
        r.target.width = static_cast<int>(std::clamp(std::round(sw * s), 1.0, static_cast<double>(tw)));
        r.target.height = static_cast<int>(std::clamp(std::round(sh * s), 1.0, static_cast<double>(th)));
    } else if (fit == scanout::FitMode::None) {
        const int w = std::min(tw, sw), h = std::min(th, sh);
        // Centred crop; the left edge is rounded down to even so that a Cb, Cr pair is not split.
        r.source = {((sw - w) / 2) & ~1, (sh - h) / 2, w, h};
        r.target.width = w;
        r.target.height = h;
    }
    r.target.x = (tw - r.target.width) / 2;
    r.target.y = (th - r.target.height) / 2;
    return r;
}

YccRows yccToRgbRows(int matrix, bool tenBit, bool fullRange) {
    const double kr = matrix == 1 ? 0.2126 : 0.299;
    const double kb = matrix == 1 ? 0.0722 : 0.114;
    const double kg = 1.0 - kr - kb;
    // One 8-bit or 10-bit code step as a fraction of the sample's full scale; ten-bit codes sit in
    // the top bits of 16, hence 64.
    const double u = tenBit ? 64.0 / 65535.0 : 1.0 / 255.0;
    const double s = tenBit ? 4.0 : 1.0;
    double ys, cs, yo;
    if (fullRange) {
        const double m = tenBit ? 1023.0 : 255.0;
        ys = cs = 1.0 / (m * u);
        yo = 0.0;
    } else {
        ys = 1.0 / (219.0 * s * u);
        cs = 1.0 / (224.0 * s * u);
        yo = 16.0 * s * u;
    }
    const double co = 128.0 * s * u;
    const double rCr = 2.0 * (1.0 - kr) * cs;
    const double gCb = -2.0 * kb * (1.0 - kb) / kg * cs;
    const double gCr = -2.0 * kr * (1.0 - kr) / kg * cs;
    const double bCb = 2.0 * (1.0 - kb) * cs;
    YccRows rows;
    auto set = [&](float* row, double cy, double ccb, double ccr) {
        row[0] = static_cast<float>(cy);
        row[1] = static_cast<float>(ccb);
        row[2] = static_cast<float>(ccr);
        // Folds both code offsets into one constant, so limited-range black (16, 128, 128) comes
        // out as 0.
        row[3] = static_cast<float>(-cy * yo - (ccb + ccr) * co);
    };
    set(rows.r, ys, 0.0, rCr);
    set(rows.g, ys, gCb, gCr);
    set(rows.b, ys, bCb, 0.0);
    return rows;
}

} // namespace qn::capture
