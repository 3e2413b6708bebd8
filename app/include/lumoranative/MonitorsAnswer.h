#pragma once

namespace lumoranative {

// What the native views make of a monitor report from the control UI.
enum class MonitorsAnswer {
    accepted,    // the views follow the report
    notAttached, // no views to show it yet: the page keeps its pictures and asks again
    unavailable, // no native views in this window, for good
};

} // namespace lumoranative
