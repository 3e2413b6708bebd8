#include "lumoranative/WindowRules.h"

#include <algorithm>
#include <cstdlib>

namespace lumoranative {

ScreenRect centredBounds(const ScreenRect& area) {
    ScreenRect r;
    r.width = std::min(area.width * 85 / 100, 1600);
    r.height = std::min(area.height * 85 / 100, 1000);
    r.x = area.x + (area.width - r.width) / 2;
    r.y = area.y + (area.height - r.height) / 2;
    return r;
}

namespace {

long overlap(long a0, long a1, long b0, long b1) { return std::max(0L, std::min(a1, b1) - std::max(a0, b0)); }

} // namespace

ScreenRect controlWindowBounds(const ControlWindowConfig& p, const std::vector<ScreenRect>& workAreas,
                               const ScreenRect& primary) {
    if (p.valid && p.width > 0 && p.height > 0) {
        for (const ScreenRect& a : workAreas) {
            const long across = overlap(p.x, long{p.x} + p.width, a.x, long{a.x} + a.width);
            const long titleBar = overlap(p.y, long{p.y} + 32, a.y, long{a.y} + a.height);
            if (across < 160 || titleBar < 16) continue;
            ScreenRect r;
            r.x = a.width < p.width ? a.x : p.x;
            r.y = a.height < p.height ? a.y : p.y;
            r.width = std::min(a.width, p.width);
            r.height = std::min(a.height, p.height);
            return r;
        }
    }
    return centredBounds(primary);
}

std::optional<ControlWindowConfig> placementToStore(const ControlWindowConfig& stored, const WindowState& w) {
    if (w.minimized || w.fullscreen) return std::nullopt;
    ControlWindowConfig candidate = stored;
    candidate.valid = true;
    candidate.maximized = w.maximized;
    if (!w.maximized) {
        const auto near = [](int a, int b) { return std::abs(long{a} - long{b}) <= 2; };
        if (stored.valid && !stored.maximized && near(w.bounds.x, stored.x) && near(w.bounds.y, stored.y) &&
            near(w.bounds.width, stored.width) && near(w.bounds.height, stored.height))
            return std::nullopt;
        candidate.x = w.bounds.x;
        candidate.y = w.bounds.y;
        candidate.width = w.bounds.width;
        candidate.height = w.bounds.height;
    }
    if (candidate == stored) return std::nullopt;
    return candidate;
}

std::string markedControlUrl(const std::string& url) {
    return url + (url.find('?') == std::string::npos ? "?native=1" : "&native=1");
}

PopupRoute routePopup(const std::string& controlUrl, const std::string& address, bool closing) {
    PopupRoute route;
    if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0) return route;
    route.kind = PopupRoute::shell;
    std::string origin = controlUrl;
    if (const auto scheme = controlUrl.find("://"); scheme != std::string::npos)
        if (const auto slash = controlUrl.find('/', scheme + 3); slash != std::string::npos)
            origin = controlUrl.substr(0, slash);
    std::string query;
    if (const auto q = address.find('?'); q != std::string::npos) {
        const auto hash = address.find('#', q + 1);
        query = address.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
    }
    const bool app = ("&" + query + "&").find("&window=app&") != std::string::npos;
    if (closing || !app || address.rfind(origin + "/", 0) != 0) return route;
    const auto end = address.find_first_of("?#", origin.size());
    route.kind = PopupRoute::pageWindow;
    route.key = address.substr(origin.size(), end == std::string::npos ? std::string::npos : end - origin.size());
    return route;
}

} // namespace lumoranative
