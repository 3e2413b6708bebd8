#pragma once

// The NDI 6 runtime's interface as far as this system uses it, written from
// the vendor's public SDK documentation (frame types, sending, finding,
// receiving): the records with their fields in the documented order and
// types, and the documented functions, which the loader finds in the library
// by their exported names ("NDIlib_" + the entry's name).

#include <cstdint>

extern "C" {

enum NDIlib_frame_type_e : std::int32_t {
    NDIlib_frame_type_none = 0,
    NDIlib_frame_type_video = 1,
    NDIlib_frame_type_audio = 2,
    NDIlib_frame_type_metadata = 3,
    NDIlib_frame_type_error = 4,
    NDIlib_frame_type_status_change = 100,
};

enum NDIlib_frame_format_type_e : std::int32_t {
    NDIlib_frame_format_type_progressive = 1,
    NDIlib_frame_format_type_interleaved = 0,
    NDIlib_frame_format_type_field_0 = 2,
    NDIlib_frame_format_type_field_1 = 3,
};

enum NDIlib_recv_color_format_e : std::int32_t {
    NDIlib_recv_color_format_BGRX_BGRA = 0,
    NDIlib_recv_color_format_fastest = 100,
};

enum NDIlib_recv_bandwidth_e : std::int32_t {
    NDIlib_recv_bandwidth_lowest = 0,
    NDIlib_recv_bandwidth_highest = 100,
};

// A FourCC as the runtime compares it: the first letter in the lowest byte.
constexpr std::uint32_t ndiFourCC(char a, char b, char c, char d) {
    return std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 |
           std::uint32_t(std::uint8_t(c)) << 16 | std::uint32_t(std::uint8_t(d)) << 24;
}

constexpr std::uint32_t NDIlib_FourCC_video_type_UYVY = ndiFourCC('U', 'Y', 'V', 'Y');
constexpr std::uint32_t NDIlib_FourCC_video_type_UYVA = ndiFourCC('U', 'Y', 'V', 'A');
constexpr std::uint32_t NDIlib_FourCC_video_type_BGRA = ndiFourCC('B', 'G', 'R', 'A');
constexpr std::uint32_t NDIlib_FourCC_video_type_BGRX = ndiFourCC('B', 'G', 'R', 'X');
constexpr std::uint32_t NDIlib_FourCC_audio_type_FLTP = ndiFourCC('F', 'L', 'T', 'p');

// Asks the runtime to make the timecode itself.
constexpr std::int64_t NDIlib_send_timecode_synthesize = INT64_MAX;

struct NDIlib_source_t {
    const char* p_ndi_name;
    const char* p_url_address;
};

struct NDIlib_send_create_t {
    const char* p_ndi_name;
    const char* p_groups; // null: the default groups
    bool clock_video;
    bool clock_audio;
};

struct NDIlib_find_create_t {
    bool show_local_sources;
    const char* p_groups;
    const char* p_extra_ips; // comma-separated; null for none
};

struct NDIlib_recv_create_v3_t {
    NDIlib_source_t source_to_connect_to;
    NDIlib_recv_color_format_e color_format;
    NDIlib_recv_bandwidth_e bandwidth;
    bool allow_video_fields;
    const char* p_ndi_recv_name;
};

struct NDIlib_video_frame_v2_t {
    std::int32_t xres;
    std::int32_t yres;
    std::uint32_t FourCC;
    std::int32_t frame_rate_N;
    std::int32_t frame_rate_D;
    float picture_aspect_ratio; // 0: square pixels
    NDIlib_frame_format_type_e frame_format_type;
    std::int64_t timecode; // 100 ns units
    std::uint8_t* p_data;
    std::int32_t line_stride_in_bytes;
    const char* p_metadata;
    std::int64_t timestamp;
};

struct NDIlib_audio_frame_v3_t {
    std::int32_t sample_rate;
    std::int32_t no_channels;
    std::int32_t no_samples;
    std::int64_t timecode;
    std::uint32_t FourCC;
    std::uint8_t* p_data;
    std::int32_t channel_stride_in_bytes; // planar: bytes from one channel to the next
    const char* p_metadata;
    std::int64_t timestamp;
};

struct NDIlib_metadata_frame_t {
    std::int32_t length;
    std::int64_t timecode;
    char* p_data;
};

struct NDIlib_tally_t {
    bool on_program;
    bool on_preview;
};

using NDIlib_send_instance_t = void*;
using NDIlib_find_instance_t = void*;
using NDIlib_recv_instance_t = void*;

} // extern "C"

namespace qn::scanout {

// The runtime's functions that this system calls, each found in the library
// as "NDIlib_" + the member's name. The runtime's own table (returned by
// "NDIlib_v6_load") has no published layout and is not read.
struct NdiTable {
    bool (*initialize)();
    const char* (*version)();

    NDIlib_send_instance_t (*send_create)(const NDIlib_send_create_t* create);
    void (*send_destroy)(NDIlib_send_instance_t sender);
    // Null frame: wait until the runtime let go of the previous buffer.
    void (*send_send_video_async_v2)(NDIlib_send_instance_t sender, const NDIlib_video_frame_v2_t* frame);
    void (*send_send_audio_v3)(NDIlib_send_instance_t sender, const NDIlib_audio_frame_v3_t* frame);
    int (*send_get_no_connections)(NDIlib_send_instance_t sender, std::uint32_t timeoutMs);
    bool (*send_get_tally)(NDIlib_send_instance_t sender, NDIlib_tally_t* tally, std::uint32_t timeoutMs);

    NDIlib_find_instance_t (*find_create_v2)(const NDIlib_find_create_t* create);
    bool (*find_wait_for_sources)(NDIlib_find_instance_t finder, std::uint32_t timeoutMs);
    const NDIlib_source_t* (*find_get_current_sources)(NDIlib_find_instance_t finder, std::uint32_t* count);

    NDIlib_recv_instance_t (*recv_create_v3)(const NDIlib_recv_create_v3_t* create);
    void (*recv_destroy)(NDIlib_recv_instance_t receiver);
    void (*recv_connect)(NDIlib_recv_instance_t receiver, const NDIlib_source_t* source);
    NDIlib_frame_type_e (*recv_capture_v3)(NDIlib_recv_instance_t receiver, NDIlib_video_frame_v2_t* video,
                                           NDIlib_audio_frame_v3_t* audio, NDIlib_metadata_frame_t* metadata,
                                           std::uint32_t timeoutMs);
    void (*recv_free_video_v2)(NDIlib_recv_instance_t receiver, const NDIlib_video_frame_v2_t* video);
    void (*recv_free_audio_v3)(NDIlib_recv_instance_t receiver, const NDIlib_audio_frame_v3_t* audio);
    bool (*recv_set_tally)(NDIlib_recv_instance_t receiver, const NDIlib_tally_t* tally);
    int (*recv_get_no_connections)(NDIlib_recv_instance_t receiver);
};

// The runtime's file, in "NDI_RUNTIME_DIR_V6" or on the library search path.
constexpr const char* kNdiRuntimeFile = "libndi.so.6";

} // namespace qn::scanout
