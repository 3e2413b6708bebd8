#pragma once

// What the DeckLink output and input share: the driver (loaded at run time),
// the device list, opening a card, its attributes and 3G-SDI level, the
// display-mode table and access to a frame's memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qn/scanout/DeckLinkApi.h>
#include <qn/web/Json.h>

namespace qn::scanout {

// The driver library looked up through the ordinary library search.
constexpr const char* kDeckLinkDriverFile = "libqn-decklink-driver.so";
constexpr const char* kDeckLinkNotInstalled = "DeckLink driver (Blackmagic Desktop Video) not installed";

// One reference to a driver object.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    explicit ComPtr(T* object) : object_(object) {}
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) reset(std::exchange(other.object_, nullptr));
        return *this;
    }
    ~ComPtr() { reset(); }
    void reset(T* object = nullptr) {
        T* old = std::exchange(object_, object);
        if (old) old->Release();
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // For calls that hand out a new reference.
    T** put() {
        reset();
        return &object_;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }
    T* release() { return std::exchange(object_, nullptr); }

private:
    T* object_ = nullptr;
};

// Asks for another interface of the object; empty when it is not offered.
template <class T>
ComPtr<T> queryInterface(decklink::IUnknown* object, const decklink::Guid& iid) {
    ComPtr<T> result;
    if (object && !decklink::succeeded(object->QueryInterface(iid, result.putVoid()))) result.release();
    return result;
}

// Joining the driver's threading apartment: nothing to join on this platform.
class ComScope {
public:
    ComScope() {}
    ~ComScope() {}
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
};

// The driver's text as UTF-8 (empty for null); the text is given back to the driver.
std::string takeDriverText(decklink::Text text);

// CoCreateInstance's stand-in: S_OK with one reference, else an error (no driver: E_FAIL).
decklink::HRESULT createDeckLinkInstance(const decklink::Guid& classId, const decklink::Guid& iid, void** object);

struct DeckLinkAttributes {
    bool valid = false;
    std::int64_t persistentId = 0;
    std::int64_t videoIOSupport = 0; // bit 0 capture, bit 1 playback
    bool internalKeying = false;
    bool externalKeying = false;
    bool formatDetection = false;
};

struct DeckLinkDevice {
    std::int32_t index = 0;
    std::int64_t persistentId = 0;
    std::string name;
    std::string model;
    bool canOutput = false;
    bool internalKeying = false;
    bool externalKeying = false;
    std::vector<std::string> formats;
    std::string api;
    std::string status;
    bool playbackBusy = false;
};

web::Json deckLinkDeviceJson(const DeckLinkDevice& device);

// "{}.{}.{}" of the driver's API version; empty without a driver.
std::string deckLinkApiVersion();
std::vector<DeckLinkDevice> listDeckLinkDevices(std::string* error = nullptr);
DeckLinkDevice describeDeckLinkDevice(decklink::IDeckLink* card, std::int32_t index);
// One reference the caller releases, or null with `error` set.
decklink::IDeckLink* openDeckLinkDevice(std::int64_t persistentId, std::int32_t index, std::string& error);
DeckLinkAttributes readDeckLinkAttributes(decklink::IDeckLink* card);
// 0 already so, 1 changed and saved, 2 could not be changed.
std::int32_t setSdiLevel(decklink::IDeckLink* card, bool levelA);

struct DeckLinkModeRow {
    std::string_view name;
    std::uint32_t displayMode;
};
// The modes a card can be given, in list and probe order.
const std::vector<DeckLinkModeRow>& deckLinkModeTable();
std::optional<std::uint32_t> deckLinkDisplayMode(std::string_view modeName);

// The memory of a driver frame for the duration of the object.
template <class Rev>
class VideoBufferAccess {
public:
    VideoBufferAccess(decklink::IDeckLinkVideoFrame<Rev>* frame, std::uint32_t flags) : flags_(flags) {
        if (!frame) return;
        void* bytes = nullptr;
        if constexpr (!Rev::videoBuffer) {
            if (decklink::succeeded(frame->GetBytes(&bytes))) bytes_ = bytes;
        } else {
            buffer_ = queryInterface<decklink::IDeckLinkVideoBuffer<Rev>>(frame, Rev::buffer);
            if (!buffer_ || !decklink::succeeded(buffer_->StartAccess(flags_))) return;
            started_ = true;
            if (decklink::succeeded(buffer_->GetBytes(&bytes))) bytes_ = bytes;
        }
    }
    ~VideoBufferAccess() {
        if (started_) buffer_->EndAccess(flags_);
    }
    VideoBufferAccess(const VideoBufferAccess&) = delete;
    VideoBufferAccess& operator=(const VideoBufferAccess&) = delete;

    std::uint8_t* bytes() const { return static_cast<std::uint8_t*>(bytes_); }

private:
    std::uint32_t flags_;
    ComPtr<decklink::IDeckLinkVideoBuffer<Rev>> buffer_;
    bool started_ = false;
    void* bytes_ = nullptr;
};

} // namespace qn::scanout
