#pragma once

// The input of type "ndi": receives one NDI source by name on its own thread
// and hands its pictures and sound on as they arrive.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <qn/scanout/InputOptions.h>
#include <qn/scanout/NdiLib.h>
#include <qn/scanout/VideoInput.h>

namespace qn::scanout {

// Addresses separated by any run of ", ;\t\r\n", joined with "," as NDI takes them.
std::string normalizeAddressList(const std::string& text);

class NdiInput : public VideoInput {
public:
    using Options = NdiInputOptions;

    explicit NdiInput(Options options);
    ~NdiInput() override;
    NdiInput(const NdiInput&) = delete;
    NdiInput& operator=(const NdiInput&) = delete;

    std::string_view type() const override { return "ndi"; }
    bool start(InputVideoCallback onVideo, InputAudioCallback onAudio) override;
    void stop() override;
    InputStatus status() const override;

    // The sources a finder for `extraIps` (comma-separated) has found so far,
    // as (name, URL); waits up to `waitMs` for the list to settle. Finders are
    // shared by the process and kept.
    static std::vector<std::pair<std::string, std::string>> findSources(const NdiTable& ndi,
                                                                        const std::string& extraIps,
                                                                        std::int32_t waitMs);

private:
    void run();
    NDIlib_recv_instance_t createReceiver(bool fastest) const;
    void setStatus(std::int32_t state, const std::string& message);

    const Options options_;
    const NdiTable* ndi_ = nullptr;
    InputVideoCallback onVideo_;
    InputAudioCallback onAudio_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<std::int64_t> framesIn_{0};
    // What this system asks the source to show; both off.
    NDIlib_tally_t tally_{false, false};

    mutable std::mutex statusMutex_;
    InputStatus status_;
};

} // namespace qn::scanout
