#pragma once

#include <qn/scanout/FrameView.h>

namespace qn::capture {

struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const PixelRect&) const = default;
};

// Which part of a source picture goes where in a target, by fit mode.
struct FitRects {
    PixelRect source;
    PixelRect target;
};

FitRects fitRects(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight, scanout::FitMode fit);

// Y'CbCr to RGB as three rows (coefficient of Y, of Cb, of Cr, constant) for
// values as read from textures: 8-bit codes / 255, or 10-bit codes in the
// high bits of 16-bit words / 65535. matrix 1 is Rec. 709, otherwise Rec. 601.
struct YccRows {
    float r[4] = {};
    float g[4] = {};
    float b[4] = {};
};

YccRows yccToRgbRows(int matrix, bool tenBit, bool fullRange);

} // namespace qn::capture
