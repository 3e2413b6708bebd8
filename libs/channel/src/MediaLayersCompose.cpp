/*
 * Turns a placement report in JSON into draw records and composes them into one field of a target
 * surface. place() parses the text before it takes mutex_ and then swaps the list in; compose()
 * reads that list under the same mutex, so it sees either the old report or the new one, whole.
 * The order of the report is kept down to the records. Corners travel as quads, which
 * inverseHomography() turns into matrices that lead from the target back into a picture. compose()
 * returns false when there is no layer or no keyed placement, and the render loop then copies the
 * plain picture instead.
 */
#include <cmath>
#include <limits>

#include "MediaLayerParts.h"

namespace qn::channel {

using web::Json;

namespace {

// Size of the record array filled by one compose() call; usable placements past the eighth, page
// markers included, are not drawn.
constexpr int kMaxRecords = 8;
// How long the front entry of waiting_ may stay parked before compose() calls pruneWaiting().
constexpr auto kKeepFor = std::chrono::seconds(60);

// A report number as a float (the fallback for what is no number); none
// when it does not fit a float.
std::optional<float> floatOf(const Json& value, float fallback) {
    if (!value.isNumber()) return fallback;
    const double d = value.asDouble(fallback);
    // The range test must come before the cast, since converting a double outside the range of
    // float is undefined. 1e39 gives none here, while a string already gave the fallback above.
    if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) return std::nullopt;
    return static_cast<float>(d);
}

// A corner that is not a number counts as 0, but a wrong length or a number too large for a float
// rejects the whole quad.
std::optional<MediaLayers::Quad> quadOf(const Json& value) {
    if (!value.isArray() || value.size() != 8) return std::nullopt;
    float corners[8];
    for (std::size_t i = 0; i < 8; ++i) {
        const auto f = floatOf(value.at(i), 0);
        if (!f) return std::nullopt;
        corners[i] = *f;
    }
    return MediaLayers::Quad{corners[0], corners[1], corners[2], corners[3],
                             corners[4], corners[5], corners[6], corners[7]};
}

} // namespace

// Finds the matrix, row by row, that takes a target point to a point in a width by height picture
// whose corners lie on this quad. It builds the forward mapping and inverts it. For the quad (0,0)
// (100,0) (100,50) (0,50) and a 200 x 100 picture the forward scale is 0.5, so the result scales
// by 2 and target point (100,50) leads to (200,100). On false, matrix is left untouched.
bool MediaLayers::Quad::inverseHomography(double width, double height, float matrix[9]) const {
    const double X0 = x0, Y0 = y0, X1 = x1, Y1 = y1, X2 = x2, Y2 = y2, X3 = x3, Y3 = y3;
    // Cross product of the two edges that meet at corner 2; it is 0 when corners 1, 2 and 3 lie on
    // one line, and g and h would then divide by 0.
    const double den = (Y3 - Y2) * (X1 - X2) - (Y1 - Y2) * (X3 - X2);
    if (std::fabs(den) < 1e-12) return false;
    const double dx = X0 - X1 + X2 - X3;
    const double dy = Y0 - Y1 + Y2 - Y3;
    // g and h carry the perspective. For a parallelogram dx and dy are 0, so both vanish and the
    // mapping is affine.
    const double g = ((Y3 - Y2) * dx - dy * (X3 - X2)) / den;
    const double h = (dy * (X1 - X2) - (Y1 - Y2) * dx) / den;
    const double m[9] = {(g * X1 + X1 - X0) / width, (h * X3 + X3 - X0) / height, X0,
                         (g * Y1 + Y1 - Y0) / width, (h * Y3 + Y3 - Y0) / height, Y0,
                         g / width,                  h / height,                  1.0};
    const double d = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
    // Written as a negation so that NaN fails too; a plain "less than" test would let it pass.
    if (!(std::fabs(d) >= 1e-15)) return false; // also when a size was 0
    // The adjugate of m; dividing it by the determinant d below gives the inverse.
    const double inverse[9] = {(m[4] * m[8] - m[5] * m[7]), -(m[1] * m[8] - m[2] * m[7]), (m[1] * m[5] - m[2] * m[4]),
                               -(m[3] * m[8] - m[5] * m[6]), (m[0] * m[8] - m[2] * m[6]), -(m[0] * m[5] - m[2] * m[3]),
                               (m[3] * m[7] - m[4] * m[6]),  -(m[0] * m[7] - m[1] * m[6]), (m[0] * m[4] - m[1] * m[3])};
    for (int i = 0; i < 9; ++i) matrix[i] = static_cast<float>(inverse[i] / d);
    return true;
}

std::optional<std::vector<MediaLayers::Placement>> MediaLayers::parsePlacements(std::string_view text) {
    const auto report = Json::parse(text);
    if (!report || !report->isArray()) return std::nullopt;
    std::vector<Placement> placements;
    for (const Json& item : report->items()) {
        // An item flagged as page becomes an empty placement. Its empty key is the marker
        // compose() looks for, which is why an element without a key is dropped further down.
        if (item.getBool("page", false)) {
            placements.emplace_back();
            continue;
        }
        Placement p;
        p.key = item.getString("key", "");
        const auto quad = quadOf(item.get("quad"));
        if (p.key.empty() || !quad) continue;
        p.quad = *quad;
        const auto width = floatOf(item.get("width"), 0), height = floatOf(item.get("height"), 0);
        const auto opacity = floatOf(item.get("opacity"), 1), radius = floatOf(item.get("radius"), 0);
        // A number that does not fit a float drops the element, as a bad quad does.
        if (!width || !height || !opacity || !radius) continue;
        p.width = *width;
        p.height = *height;
        p.opacity = *opacity;
        p.radius = *radius;
        for (const Json& m : item.get("masks").items()) {
            // The limit counts accepted masks, so a malformed one does not use up a place. It is
            // left out alone and its element stays.
            if (p.masks.size() >= 2) break;
            if (!m.isObject()) continue;
            PlacementMask mask;
            mask.shape = m.getBool("shape", false);
            const auto maskQuad = quadOf(m.get("quad"));
            if (!maskQuad) continue;
            mask.quad = *maskQuad;
            // A shape mask needs no rect, while a mask taken from another layer must name four
            // numbers that fit.
            if (!mask.shape) {
                const Json& rect = m.get("rect");
                if (!rect.isArray() || rect.size() != 4) continue;
                bool fits = true;
                for (std::size_t i = 0; i < 4; ++i) {
                    const auto f = floatOf(rect.at(i), 0);
                    fits = fits && f.has_value();
                    if (f) mask.rect[i] = *f;
                }
                if (!fits) continue;
            }
            const auto inside = floatOf(m.get("inside"), 1), outside = floatOf(m.get("outside"), 0);
            if (!inside || !outside) continue;
            mask.key = m.getString("key", "");
            mask.invert = m.getBool("invert", false);
            mask.inside = *inside;
            mask.outside = *outside;
            p.masks.push_back(std::move(mask));
        }
        placements.push_back(std::move(p));
    }
    return placements;
}

// Text that does not parse as an array leaves the former placements in force; an empty array
// replaces them and turns composing off.
void MediaLayers::place(const std::string& text) {
    auto placements = parsePlacements(text);
    if (!placements) return;
    // A list of nothing but page markers counts as no placements, so compose() returns false for
    // it.
    const bool keyed = std::any_of(placements->begin(), placements->end(), [](const Placement& p) { return !p.key.empty(); });
    std::lock_guard lock(mutex_);
    placements_ = std::move(*placements);
    hasPlacements_ = keyed;
}

bool MediaLayers::compose(capture::FrameSurface& target, int field) {
    std::vector<std::shared_ptr<Layer>> pruned;
    std::vector<std::shared_ptr<Feed>> idle;
    std::vector<std::string> ended;
    bool result = false;
    {
        std::lock_guard lock(mutex_);
        composed_ = false;
        const Clock::time_point now = options_.now();
        // Looking at the front entry alone keeps the usual tick cheap.
        if (!waiting_.empty() && now - waiting_.front().parkedAt > kKeepFor) pruneWaiting(pruned);
        if (!feeds_.empty()) removeIdleFeeds(idle);
        if (!layers_.empty()) {
            // Several keys can share one layer. It is picked once per call, or a second pick could
            // move its picture on within the same field.
            std::vector<const Layer*> visited;
            for (const auto& [key, layer] : layers_) {
                if (std::find(visited.begin(), visited.end(), layer.get()) != visited.end()) continue;
                visited.push_back(layer.get());
                layer->frameSync->pick(*layer->surface, field != 0);
                if (layer->file) {
                    const bool isEnded = layer->file->playState().ended;
                    // Reports the change to ended, not the state: endedSeen holds the last answer,
                    // so a file that stays ended is told once, and again only after it was seen
                    // playing. A shared layer is told under its first key in map order.
                    if (isEnded && !layer->endedSeen) ended.push_back(key);
                    layer->endedSeen = isEnded;
                }
            }
            if (hasPlacements_) {
                capture::PlacedLayer records[kMaxRecords];
                int n = 0;
                for (const Placement& p : placements_) {
                    if (n >= kMaxRecords) break;
                    capture::PlacedLayer& record = records[n];
                    // A placement skipped halfway leaves its data in this slot because n does not
                    // advance, so the slot is cleared before the next one uses it.
                    record = capture::PlacedLayer{};
                    if (p.key.empty()) {
                        ++n;
                        continue;
                    }
                    const auto found = layers_.find(p.key);
                    if (found == layers_.end() || p.opacity <= 0) continue;
                    const Layer& layer = *found->second;
                    const auto r = layer.frameSync->pictureRect();
                    if (r.width <= 0 || r.height <= 0) continue;
                    float* m = record.transform;
                    if (!p.quad.inverseHomography(r.width, r.height, m)) continue;
                    // Shifts the result by the picture's origin inside its surface. The matrix
                    // result is divided by its third row, so adding r.x times that row to the
                    // first adds exactly r.x after the division; r.y works the same way on the
                    // second row.
                    m[0] += r.x * m[6];
                    m[1] += r.x * m[7];
                    m[2] += r.x * m[8];
                    m[3] += r.y * m[6];
                    m[4] += r.y * m[7];
                    m[5] += r.y * m[8];
                    record.surface = layer.surface.get();
                    record.opacity = p.opacity;
                    bool drawable = true;
                    for (std::size_t i = 0; i < p.masks.size() && i < 2; ++i) {
                        const PlacementMask& pm = p.masks[i];
                        capture::PlacedMask& mask = record.masks[i];
                        if (pm.shape) {
                            mask.shape = true;
                            mask.inside = pm.inside;
                            mask.outside = pm.outside;
                            // A shape squeezed to a line has no inverse. Giving inside the outside
                            // value makes the mask uniform, as if the shape covered nothing.
                            if (!pm.quad.inverseHomography(1, 1, mask.transform)) mask.inside = pm.outside;
                            continue;
                        }
                        const auto sheet = layers_.find(pm.key);
                        // Without its sheet, or with a flat quad, the mask cannot be applied, so
                        // the whole element is left out rather than shown unmasked.
                        if (sheet == layers_.end() || !pm.quad.inverseHomography(1, 1, mask.transform)) {
                            drawable = false;
                            break;
                        }
                        mask.surface = sheet->second->surface.get();
                        std::copy(std::begin(pm.rect), std::end(pm.rect), mask.rect);
                        mask.inverted = pm.invert;
                    }
                    if (!drawable) continue;
                    // Scales the radius from element units to picture pixels by the smaller ratio.
                    // Radius 10 on a 200 x 100 element with a 1920 x 1080 picture gives min(10.8,
                    // 9.6) * 10 = 96.
                    record.radius = p.width > 0 && p.height > 0
                                        ? std::min(r.height / p.height, r.width / p.width) * p.radius
                                        : 0.0f;
                    ++n;
                }
                result = target.composeToField(field, records, n);
            }
        }
        composed_ = result;
    }
    // What pruning took out is handed on after the lock is released, so disposing of it does not
    // hold up place().
    dispose(std::move(pruned), std::move(idle));
    // Told after the lock: the page's answer path must not wait on it.
    if (onMediaEnded)
        for (const std::string& key : ended) onMediaEnded(key);
    return result;
}

} // namespace qn::channel
