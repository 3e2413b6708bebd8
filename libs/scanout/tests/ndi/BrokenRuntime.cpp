// Libraries that the loader must turn down, one per BROKEN_KIND:
// 1 has no NDIlib_v6_load, 2 loads no table, 3 fails to initialize,
// 4 lacks the NDI 6 functions of receiving. None of them may be used.

#include <cstdio>
#include <cstdlib>

#define QN_NDI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

[[noreturn, maybe_unused]] void used() {
    std::fputs("a library the loader should have turned down was used\n", stderr);
    std::abort();
}

[[maybe_unused]] int table = 0; // what NDIlib_v6_load answers; never read

} // namespace

// Named like the runtime's functions; the loader only looks them up.
#define QN_NDI_UNUSED(name) \
    QN_NDI_EXPORT void name() { used(); }

#if BROKEN_KIND == 1
QN_NDI_EXPORT int NDIlib_v5_load() { return 0; }
#elif BROKEN_KIND == 2
QN_NDI_EXPORT const void* NDIlib_v6_load() { return nullptr; }
#elif BROKEN_KIND == 3 || BROKEN_KIND == 4
QN_NDI_EXPORT const void* NDIlib_v6_load() { return &table; }
QN_NDI_EXPORT bool NDIlib_initialize() { return BROKEN_KIND == 4; }
QN_NDI_EXPORT const char* NDIlib_version() { return "broken"; }
QN_NDI_UNUSED(NDIlib_send_create)
QN_NDI_UNUSED(NDIlib_send_destroy)
QN_NDI_UNUSED(NDIlib_send_send_video_async_v2)
QN_NDI_UNUSED(NDIlib_send_send_audio_v3)
QN_NDI_UNUSED(NDIlib_send_get_no_connections)
QN_NDI_UNUSED(NDIlib_send_get_tally)
QN_NDI_UNUSED(NDIlib_find_create_v2)
QN_NDI_UNUSED(NDIlib_find_wait_for_sources)
QN_NDI_UNUSED(NDIlib_find_get_current_sources)
#if BROKEN_KIND == 3
QN_NDI_UNUSED(NDIlib_recv_create_v3)
QN_NDI_UNUSED(NDIlib_recv_destroy)
QN_NDI_UNUSED(NDIlib_recv_connect)
QN_NDI_UNUSED(NDIlib_recv_capture_v3)
QN_NDI_UNUSED(NDIlib_recv_free_video_v2)
QN_NDI_UNUSED(NDIlib_recv_free_audio_v3)
QN_NDI_UNUSED(NDIlib_recv_set_tally)
QN_NDI_UNUSED(NDIlib_recv_get_no_connections)
#endif
#endif
