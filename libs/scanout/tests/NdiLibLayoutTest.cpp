// The NDI records as this system declares them must lie in memory as the
// runtime reads them: each field at the place its documented order and type
// give it on this ABI (x86-64 and other LP64 Linux targets).

#include <qn/scanout/NdiLib.h>

#include <gtest/gtest.h>

#include <cstddef>

namespace {

struct FieldCase {
    const char* field;
    std::size_t offset;
    std::size_t expected;
};

#define QN_FIELD(type, field, expected) FieldCase{#type "." #field, offsetof(type, field), expected}

TEST(NdiLibLayout, FieldsLieInTheDocumentedOrder) {
    static_assert(sizeof(void*) == 8, "the expected offsets are those of an LP64 target");
    const FieldCase cases[] = {
        QN_FIELD(NDIlib_source_t, p_ndi_name, 0),
        QN_FIELD(NDIlib_source_t, p_url_address, 8),

        QN_FIELD(NDIlib_send_create_t, p_ndi_name, 0),
        QN_FIELD(NDIlib_send_create_t, p_groups, 8),
        QN_FIELD(NDIlib_send_create_t, clock_video, 16),
        QN_FIELD(NDIlib_send_create_t, clock_audio, 17),

        QN_FIELD(NDIlib_find_create_t, show_local_sources, 0),
        QN_FIELD(NDIlib_find_create_t, p_groups, 8),
        QN_FIELD(NDIlib_find_create_t, p_extra_ips, 16),

        QN_FIELD(NDIlib_recv_create_v3_t, source_to_connect_to, 0),
        QN_FIELD(NDIlib_recv_create_v3_t, color_format, 16),
        QN_FIELD(NDIlib_recv_create_v3_t, bandwidth, 20),
        QN_FIELD(NDIlib_recv_create_v3_t, allow_video_fields, 24),
        QN_FIELD(NDIlib_recv_create_v3_t, p_ndi_recv_name, 32),

        QN_FIELD(NDIlib_video_frame_v2_t, xres, 0),
        QN_FIELD(NDIlib_video_frame_v2_t, yres, 4),
        QN_FIELD(NDIlib_video_frame_v2_t, FourCC, 8),
        QN_FIELD(NDIlib_video_frame_v2_t, frame_rate_N, 12),
        QN_FIELD(NDIlib_video_frame_v2_t, frame_rate_D, 16),
        QN_FIELD(NDIlib_video_frame_v2_t, picture_aspect_ratio, 20),
        QN_FIELD(NDIlib_video_frame_v2_t, frame_format_type, 24),
        QN_FIELD(NDIlib_video_frame_v2_t, timecode, 32),
        QN_FIELD(NDIlib_video_frame_v2_t, p_data, 40),
        QN_FIELD(NDIlib_video_frame_v2_t, line_stride_in_bytes, 48),
        QN_FIELD(NDIlib_video_frame_v2_t, p_metadata, 56),
        QN_FIELD(NDIlib_video_frame_v2_t, timestamp, 64),

        QN_FIELD(NDIlib_audio_frame_v3_t, sample_rate, 0),
        QN_FIELD(NDIlib_audio_frame_v3_t, no_channels, 4),
        QN_FIELD(NDIlib_audio_frame_v3_t, no_samples, 8),
        QN_FIELD(NDIlib_audio_frame_v3_t, timecode, 16),
        QN_FIELD(NDIlib_audio_frame_v3_t, FourCC, 24),
        QN_FIELD(NDIlib_audio_frame_v3_t, p_data, 32),
        QN_FIELD(NDIlib_audio_frame_v3_t, channel_stride_in_bytes, 40),
        QN_FIELD(NDIlib_audio_frame_v3_t, p_metadata, 48),
        QN_FIELD(NDIlib_audio_frame_v3_t, timestamp, 56),

        QN_FIELD(NDIlib_metadata_frame_t, length, 0),
        QN_FIELD(NDIlib_metadata_frame_t, timecode, 8),
        QN_FIELD(NDIlib_metadata_frame_t, p_data, 16),

        QN_FIELD(NDIlib_tally_t, on_program, 0),
        QN_FIELD(NDIlib_tally_t, on_preview, 1),
    };
    for (const FieldCase& c : cases) EXPECT_EQ(c.offset, c.expected) << c.field;
}

TEST(NdiLibLayout, RecordsHaveTheirDocumentedSizes) {
    EXPECT_EQ(sizeof(NDIlib_source_t), 16u);
    EXPECT_EQ(sizeof(NDIlib_send_create_t), 24u);
    EXPECT_EQ(sizeof(NDIlib_find_create_t), 24u);
    EXPECT_EQ(sizeof(NDIlib_recv_create_v3_t), 40u);
    EXPECT_EQ(sizeof(NDIlib_video_frame_v2_t), 72u);
    EXPECT_EQ(sizeof(NDIlib_audio_frame_v3_t), 64u);
    EXPECT_EQ(sizeof(NDIlib_metadata_frame_t), 24u);
    EXPECT_EQ(sizeof(NDIlib_tally_t), 2u);
    // Enumerations and FourCCs travel as 32-bit values.
    EXPECT_EQ(sizeof(NDIlib_frame_type_e), 4u);
    EXPECT_EQ(sizeof(NDIlib_frame_format_type_e), 4u);
    EXPECT_EQ(sizeof(NDIlib_recv_color_format_e), 4u);
    EXPECT_EQ(sizeof(NDIlib_recv_bandwidth_e), 4u);
}

TEST(NdiLibLayout, FourCCsAndValuesAreTheRuntimes) {
    EXPECT_EQ(NDIlib_FourCC_video_type_UYVY, 0x59565955u);
    EXPECT_EQ(NDIlib_FourCC_video_type_UYVA, 0x41565955u);
    EXPECT_EQ(NDIlib_FourCC_video_type_BGRA, 0x41524742u);
    EXPECT_EQ(NDIlib_FourCC_video_type_BGRX, 0x58524742u);
    EXPECT_EQ(NDIlib_FourCC_audio_type_FLTP, 0x70544c46u);
    EXPECT_EQ(NDIlib_send_timecode_synthesize, INT64_MAX);
}

} // namespace
