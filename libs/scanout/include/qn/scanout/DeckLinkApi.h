#pragma once

// Our own declarations of the DeckLink driver interfaces this system calls:
// reference-counted objects found by QueryInterface with the driver's
// interface identifiers, HRESULT-style results and UTF-8 texts. Not the
// vendor's header. The output, input, callback and frame interfaces exist in
// three revisions (one per driver generation), each its own type, so that
// the backends compile once per generation.

#include <cstdint>

namespace qn::scanout::decklink {

using HRESULT = std::int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = std::int32_t(0x80004002u);
constexpr HRESULT E_FAIL = std::int32_t(0x80004005u);
constexpr bool succeeded(HRESULT result) { return result >= 0; }

struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
    bool operator==(const Guid&) const = default;
};

// The driver's four-character codes: the first character is the most significant byte.
constexpr std::uint32_t fourCC(const char (&code)[5]) {
    return std::uint32_t(std::uint8_t(code[0])) << 24 | std::uint32_t(std::uint8_t(code[1])) << 16 |
           std::uint32_t(std::uint8_t(code[2])) << 8 | std::uint32_t(std::uint8_t(code[3]));
}

// A text from the driver: UTF-8, given back with the driver's text release.
using Text = char*;

class IUnknown {
public:
    virtual HRESULT QueryInterface(const Guid& iid, void** object) = 0;
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

inline constexpr Guid IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr Guid IID_IDeckLinkProfileAttributes{
    0xF47551D7, 0xAD22, 0x47AF, {0xBC, 0xFD, 0x6B, 0xE8, 0x8A, 0xA8, 0x79, 0xD9}};
inline constexpr Guid IID_IDeckLinkProfileAttributes_v10{
    0x17D4BF8E, 0x4911, 0x473A, {0x80, 0xA0, 0x73, 0x1C, 0xF6, 0xFF, 0x34, 0x5B}};
inline constexpr Guid IID_IDeckLinkConfiguration{
    0x5A68FFD4, 0x1C12, 0x4EDE, {0xA6, 0xD2, 0x45, 0x45, 0x1D, 0x38, 0x5F, 0xC1}};
inline constexpr Guid IID_IDeckLinkConfiguration_v10{
    0x912F634B, 0x2D4E, 0x40A4, {0x8A, 0xAB, 0x8D, 0x80, 0xB7, 0x3F, 0x12, 0x89}};
inline constexpr Guid IID_IDeckLinkStatus{0x2A04A635, 0xED42, 0x41EF, {0x93, 0x42, 0x0E, 0x11, 0xF8, 0xCF, 0x6B, 0x5E}};
inline constexpr Guid IID_IDeckLinkStatus_v10{
    0x5F558200, 0x4028, 0x49BC, {0xBE, 0xAC, 0xDB, 0x3F, 0xA4, 0xA9, 0x6E, 0x46}};
inline constexpr Guid IID_IDeckLinkKeyer{0x89AFCAF5, 0x65F8, 0x421E, {0x98, 0xF7, 0x96, 0xFE, 0x5F, 0x5B, 0xFB, 0xA3}};
inline constexpr Guid CLSID_CDeckLinkIterator{
    0xBA6C6F44, 0x6DA5, 0x4DCE, {0x94, 0xAA, 0xEE, 0x2D, 0x13, 0x72, 0xA6, 0x76}};
inline constexpr Guid IID_IDeckLinkIterator{
    0x50FB36CD, 0x3063, 0x4B73, {0xBD, 0xBB, 0x95, 0x80, 0x87, 0xF2, 0xD8, 0xBA}};
inline constexpr Guid CLSID_CDeckLinkAPIInformation{
    0x263CA19F, 0xED09, 0x482E, {0x9F, 0x9D, 0x84, 0x00, 0x57, 0x83, 0xA2, 0x37}};
inline constexpr Guid IID_IDeckLinkAPIInformation{
    0x7BEA3C68, 0x730D, 0x4322, {0xAF, 0x34, 0x8A, 0x71, 0x52, 0xB5, 0x32, 0xA4}};

// Attribute, status and configuration identifiers.
constexpr std::uint32_t BMDDeckLinkAPIVersion = fourCC("vers");
constexpr std::uint32_t BMDDeckLinkPersistentID = fourCC("peid");
constexpr std::uint32_t BMDDeckLinkVideoIOSupport = fourCC("vios");
constexpr std::uint32_t BMDDeckLinkSupportsInternalKeying = fourCC("keyi");
constexpr std::uint32_t BMDDeckLinkSupportsExternalKeying = fourCC("keye");
constexpr std::uint32_t BMDDeckLinkSupportsInputFormatDetection = fourCC("infd");
constexpr std::uint32_t BMDDeckLinkBusy = fourCC("busy");
constexpr std::uint32_t BMDDeckLinkConfigSMPTELevelAOutput = fourCC("smta");

constexpr std::uint32_t bmdFormat8BitYUV = fourCC("2vuy");
constexpr std::uint32_t bmdFormat8BitBGRA = fourCC("BGRA");
constexpr std::uint32_t bmdNoVideoOutputConversion = fourCC("none");
constexpr std::uint32_t bmdVideoConnectionUnspecified = 0;
constexpr std::uint32_t bmdSupportedVideoModeKeying = 1;
constexpr std::uint32_t bmdVideoOutputFlagDefault = 0;
constexpr std::uint32_t bmdFrameFlagDefault = 0;
constexpr std::uint32_t bmdFrameHasNoInputSource = 1u << 31;
constexpr std::uint32_t bmdAudioSampleRate48kHz = 48000;
constexpr std::uint32_t bmdAudioSampleType32bitInteger = 32;
constexpr std::uint32_t bmdAudioOutputStreamTimestamped = 2;
constexpr std::uint32_t bmdVideoInputEnableFormatDetection = 1;
constexpr std::uint32_t bmdDetectedVideoInputRGB444 = 1u << 1;
constexpr std::uint32_t bmdUpperFieldFirst = fourCC("uppr");
constexpr std::uint32_t bmdLowerFieldFirst = fourCC("lowr");
constexpr std::uint32_t bmdBufferAccessRead = 1;
constexpr std::uint32_t bmdBufferAccessWrite = 2;

enum BMDOutputFrameCompletionResult : std::uint32_t {
    bmdOutputFrameCompleted = 0,
    bmdOutputFrameDisplayedLate = 1,
    bmdOutputFrameDropped = 2,
    bmdOutputFrameFlushed = 3,
};

class IDeckLink : public IUnknown {
public:
    virtual HRESULT GetModelName(Text* name) = 0;
    virtual HRESULT GetDisplayName(Text* name) = 0;

protected:
    ~IDeckLink() = default;
};

class IDeckLinkIterator : public IUnknown {
public:
    virtual HRESULT Next(IDeckLink** card) = 0;

protected:
    ~IDeckLinkIterator() = default;
};

class IDeckLinkAPIInformation : public IUnknown {
public:
    virtual HRESULT GetInt(std::uint32_t id, std::int64_t* value) = 0;

protected:
    ~IDeckLinkAPIInformation() = default;
};

class IDeckLinkProfileAttributes : public IUnknown {
public:
    virtual HRESULT GetFlag(std::uint32_t id, bool* value) = 0;
    virtual HRESULT GetInt(std::uint32_t id, std::int64_t* value) = 0;

protected:
    ~IDeckLinkProfileAttributes() = default;
};

class IDeckLinkStatus : public IUnknown {
public:
    virtual HRESULT GetInt(std::uint32_t id, std::int64_t* value) = 0;

protected:
    ~IDeckLinkStatus() = default;
};

class IDeckLinkConfiguration : public IUnknown {
public:
    virtual HRESULT SetFlag(std::uint32_t id, bool value) = 0;
    virtual HRESULT GetFlag(std::uint32_t id, bool* value) = 0;
    virtual HRESULT WriteConfigurationToPreferences() = 0;

protected:
    ~IDeckLinkConfiguration() = default;
};

class IDeckLinkKeyer : public IUnknown {
public:
    virtual HRESULT Enable(bool isExternal) = 0;
    virtual HRESULT SetLevel(std::uint8_t level) = 0;
    virtual HRESULT Disable() = 0;

protected:
    ~IDeckLinkKeyer() = default;
};

class IDeckLinkDisplayMode : public IUnknown {
public:
    virtual HRESULT GetName(Text* name) = 0;
    virtual std::uint32_t GetDisplayMode() = 0;
    virtual std::int64_t GetWidth() = 0;
    virtual std::int64_t GetHeight() = 0;
    virtual HRESULT GetFrameRate(std::int64_t* frameDuration, std::int64_t* timeScale) = 0;
    virtual std::uint32_t GetFieldDominance() = 0;

protected:
    ~IDeckLinkDisplayMode() = default;
};

// One revision of the generation-dependent interfaces. `Rev` is a tag whose
// constants give the revision's identifiers.
template <class Rev>
class IDeckLinkVideoFrame : public IUnknown {
public:
    virtual std::int64_t GetWidth() = 0;
    virtual std::int64_t GetHeight() = 0;
    virtual std::int64_t GetRowBytes() = 0;
    virtual std::uint32_t GetPixelFormat() = 0;
    virtual std::uint32_t GetFlags() = 0;
    // The memory itself: the 11.5-14.2 revision only; later ones use the video buffer.
    virtual HRESULT GetBytes(void** buffer) = 0;

protected:
    ~IDeckLinkVideoFrame() = default;
};

template <class Rev>
class IDeckLinkMutableVideoFrame : public IDeckLinkVideoFrame<Rev> {
protected:
    ~IDeckLinkMutableVideoFrame() = default;
};

template <class Rev>
class IDeckLinkVideoBuffer : public IUnknown {
public:
    virtual HRESULT GetBytes(void** buffer) = 0;
    virtual HRESULT StartAccess(std::uint32_t flags) = 0;
    virtual HRESULT EndAccess(std::uint32_t flags) = 0;

protected:
    ~IDeckLinkVideoBuffer() = default;
};

template <class Rev>
class IDeckLinkAudioInputPacket : public IUnknown {
public:
    virtual std::int64_t GetSampleFrameCount() = 0;
    virtual HRESULT GetBytes(void** buffer) = 0;

protected:
    ~IDeckLinkAudioInputPacket() = default;
};

template <class Rev>
class IDeckLinkVideoOutputCallback : public IUnknown {
public:
    virtual HRESULT ScheduledFrameCompleted(IDeckLinkVideoFrame<Rev>* frame, std::uint32_t result) = 0;
    virtual HRESULT ScheduledPlaybackHasStopped() = 0;

protected:
    ~IDeckLinkVideoOutputCallback() = default;
};

template <class Rev>
class IDeckLinkInputCallback : public IUnknown {
public:
    virtual HRESULT VideoInputFormatChanged(std::uint32_t events, IDeckLinkDisplayMode* mode,
                                            std::uint32_t detectedFlags) = 0;
    virtual HRESULT VideoInputFrameArrived(IDeckLinkVideoFrame<Rev>* frame,
                                           IDeckLinkAudioInputPacket<Rev>* audio) = 0;

protected:
    ~IDeckLinkInputCallback() = default;
};

template <class Rev>
class IDeckLinkOutput : public IUnknown {
public:
    virtual HRESULT DoesSupportVideoMode(std::uint32_t connection, std::uint32_t displayMode,
                                         std::uint32_t pixelFormat, std::uint32_t conversion, std::uint32_t flags,
                                         std::uint32_t* actualMode, bool* supported) = 0;
    virtual HRESULT EnableVideoOutput(std::uint32_t displayMode, std::uint32_t flags) = 0;
    virtual HRESULT DisableVideoOutput() = 0;
    virtual HRESULT CreateVideoFrame(std::int32_t width, std::int32_t height, std::int32_t rowBytes,
                                     std::uint32_t pixelFormat, std::uint32_t flags,
                                     IDeckLinkMutableVideoFrame<Rev>** frame) = 0;
    virtual HRESULT ScheduleVideoFrame(IDeckLinkVideoFrame<Rev>* frame, std::int64_t displayTime,
                                       std::int64_t duration, std::int64_t timeScale) = 0;
    virtual HRESULT SetScheduledFrameCompletionCallback(IDeckLinkVideoOutputCallback<Rev>* callback) = 0;
    virtual HRESULT EnableAudioOutput(std::uint32_t sampleRate, std::uint32_t sampleType, std::uint32_t channels,
                                      std::uint32_t streamType) = 0;
    virtual HRESULT DisableAudioOutput() = 0;
    virtual HRESULT BeginAudioPreroll() = 0;
    virtual HRESULT EndAudioPreroll() = 0;
    virtual HRESULT ScheduleAudioSamples(void* buffer, std::uint32_t sampleFrames, std::int64_t streamTime,
                                         std::int64_t timeScale, std::uint32_t* written) = 0;
    virtual HRESULT StartScheduledPlayback(std::int64_t startTime, std::int64_t timeScale, double speed) = 0;
    virtual HRESULT StopScheduledPlayback(std::int64_t stopTime, std::int64_t* actualStopTime,
                                          std::int64_t timeScale) = 0;
    virtual HRESULT GetScheduledStreamTime(std::int64_t timeScale, std::int64_t* streamTime, double* speed) = 0;

protected:
    ~IDeckLinkOutput() = default;
};

template <class Rev>
class IDeckLinkInput : public IUnknown {
public:
    virtual HRESULT DoesSupportVideoMode(std::uint32_t connection, std::uint32_t displayMode,
                                         std::uint32_t pixelFormat, std::uint32_t conversion, std::uint32_t flags,
                                         std::uint32_t* actualMode, bool* supported) = 0;
    virtual HRESULT EnableVideoInput(std::uint32_t displayMode, std::uint32_t pixelFormat, std::uint32_t flags) = 0;
    virtual HRESULT DisableVideoInput() = 0;
    virtual HRESULT EnableAudioInput(std::uint32_t sampleRate, std::uint32_t sampleType, std::uint32_t channels) = 0;
    virtual HRESULT DisableAudioInput() = 0;
    virtual HRESULT SetCallback(IDeckLinkInputCallback<Rev>* callback) = 0;
    virtual HRESULT StartStreams() = 0;
    virtual HRESULT StopStreams() = 0;
    virtual HRESULT PauseStreams() = 0;
    virtual HRESULT FlushStreams() = 0;

protected:
    ~IDeckLinkInput() = default;
};

// The three revisions, newest first.
struct Rev16 {
    static constexpr const char* name = "16.x";
    static constexpr bool videoBuffer = true;
    static constexpr Guid output{0x5F227C95, 0x39D7, 0x46C7, {0x8B, 0x7D, 0x9C, 0x81, 0x79, 0x5F, 0xBB, 0xE4}};
    static constexpr Guid input{0x6A515F8A, 0xFBCE, 0x4853, {0xB0, 0xF7, 0x2A, 0x09, 0xDB, 0x1E, 0xCA, 0x0B}};
    static constexpr Guid buffer{0x81F03D70, 0xDE13, 0x4B17, {0x87, 0x3A, 0xC8, 0xAC, 0x96, 0x89, 0xC6, 0x82}};
    static constexpr Guid outputCallback{0x5BE6DF26, 0x02CE, 0x433E, {0x99, 0xD9, 0x9A, 0x87, 0xC3, 0xAC, 0x17, 0x1F}};
    static constexpr Guid inputCallback{0x3A94F075, 0xC37D, 0x4BA8, {0xBC, 0xC0, 0x1D, 0x77, 0x8C, 0x8F, 0x88, 0x1B}};
};
struct Rev15 {
    static constexpr const char* name = "14.3-15.x";
    static constexpr bool videoBuffer = true;
    static constexpr Guid output{0x1A8077F1, 0x9FE2, 0x4533, {0x81, 0x47, 0x22, 0x94, 0x30, 0x5E, 0x25, 0x3F}};
    static constexpr Guid input{0x4095DB82, 0xE294, 0x4B8C, {0xAA, 0xA8, 0x3B, 0x9E, 0x80, 0xC4, 0x93, 0x36}};
    static constexpr Guid buffer{0xCCB4B64A, 0x5C86, 0x4E02, {0xB7, 0x78, 0x88, 0x5D, 0x35, 0x27, 0x09, 0xFE}};
    static constexpr Guid outputCallback = Rev16::outputCallback;
    static constexpr Guid inputCallback = Rev16::inputCallback;
};
struct Rev14 {
    static constexpr const char* name = "11.5-14.2";
    static constexpr bool videoBuffer = false;
    static constexpr Guid output{0xBE2D9020, 0x461E, 0x442F, {0x84, 0xB7, 0xE9, 0x49, 0xCB, 0x95, 0x3B, 0x9D}};
    static constexpr Guid input{0xC21CDB6E, 0xF414, 0x46E4, {0xA6, 0x36, 0x80, 0xA5, 0x66, 0xE0, 0xED, 0x37}};
    static constexpr Guid buffer{};
    static constexpr Guid outputCallback{0x20AA5225, 0x1958, 0x47CB, {0x82, 0x0B, 0x80, 0xA8, 0xD5, 0x21, 0xA6, 0xEE}};
    static constexpr Guid inputCallback{0xC6FCE4C9, 0xC4E4, 0x4047, {0x82, 0xFB, 0x5D, 0x23, 0x82, 0x32, 0xA9, 0x02}};
};

} // namespace qn::scanout::decklink
