#pragma once

// From the records that pages fill to the placed-layer kernel's parameters.
// Built with IEEE rules: the kernels assume finite maths, so every value
// that comes from outside is screened here.

#include <qn/capture/FrameSurface.h>

#include "CompositionKernels.h"

namespace qn::capture {

// Entries this large have no sensible meaning and could overflow the
// kernel's sums; a record that holds one is treated as not finite.
inline constexpr double kLargestEntry = 1.0e30;

// A layer draws only when its transform, opacity and radius are finite.
bool usableLayerNumbers(const PlacedLayer& layer);
// A mask applies only when its transform, rect and levels are finite.
bool usableMaskNumbers(const PlacedMask& mask);

// What a layer record's surfaces turned out to be.
struct LayerSources {
    enum Kind { Nothing, Page, Layer } kind = Nothing;
    Picture layer;      // for Layer
    Picture masks[2];   // data null: that mask is off (unless it is a shape)
};

// Fills out for one record; with cull, its box is where it can draw.
void setupPlacedLayer(const PlacedLayer& record, const LayerSources& sources, int width, int height, bool cull,
                      PlacedLayerParams& out);

// Transition constants: values limited to 0..1, NaN as 0.
void setupTransition(const TransitionParams& params, int width, int height, TransitionKernelParams& out);

// Limits v to 0..1; NaN becomes 0.
float clampUnit(float v);

} // namespace qn::capture
