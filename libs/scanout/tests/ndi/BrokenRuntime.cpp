// Libraries that the loader must turn down, one per BROKEN_KIND:
// 1 has no NDIlib_v6_load, 2 loads no table, 3 fails to initialize,
// 4 has the entry but not our layout marker (it must never be called).

#include <qn/scanout/NdiLib.h>

#include <cstdio>
#include <cstdlib>

#if BROKEN_KIND == 1
extern "C" __attribute__((visibility("default"))) int NDIlib_v5_load() { return 0; }
#elif BROKEN_KIND == 2
extern "C" __attribute__((visibility("default"))) std::int32_t qn_ndi_table_layout() {
    return qn::scanout::kNdiTableLayout;
}
extern "C" __attribute__((visibility("default"))) const NDIlib_v6* NDIlib_v6_load() { return nullptr; }
#elif BROKEN_KIND == 3
namespace {
bool initialize() { return false; }
const NDIlib_v6 table{.initialize = initialize};
} // namespace
extern "C" __attribute__((visibility("default"))) std::int32_t qn_ndi_table_layout() {
    return qn::scanout::kNdiTableLayout;
}
extern "C" __attribute__((visibility("default"))) const NDIlib_v6* NDIlib_v6_load() { return &table; }
#elif BROKEN_KIND == 4
extern "C" __attribute__((visibility("default"))) const void* NDIlib_v6_load() {
    std::fputs("a table of another layout was loaded\n", stderr);
    std::abort();
}
#endif
