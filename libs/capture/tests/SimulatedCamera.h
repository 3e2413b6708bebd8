#pragma once

// Cameras of our own behind the webcam input's device layer: the modes and
// formats they offer, frames at the chosen interval from a thread of their
// own (YUYV, NV12, or MJPG made with libjpeg-turbo), and unplugging, busy,
// denied and silent cameras on demand. Descriptors are real eventfds, so the
// input polls them as it polls a device.

#include <qn/capture/V4l2Io.h>
#include <qn/scanout/FrameRate.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qn::capture::test {

struct SimFormat {
    std::uint32_t fourcc;
    std::int32_t width, height;
    std::vector<scanout::FrameRate> rates; // offered frame rates
};

struct SimCamera {
    std::string node = "/dev/video0";
    std::string link;       // "/dev/v4l/by-id/..."
    std::string name;       // the card name
    bool captures = true;   // a metadata node does not
    int openErrno = 0;      // EACCES, EBUSY ...
    std::vector<SimFormat> formats;
};

// The picture every simulated camera shows: four vertical bars.
inline constexpr std::uint8_t kBarRgb[4][3] = {{220, 30, 30}, {30, 200, 40}, {40, 50, 210}, {235, 235, 235}};

class SimulatedCameras final : public V4l2Io, public std::enable_shared_from_this<SimulatedCameras> {
public:
    explicit SimulatedCameras(std::vector<SimCamera> cameras);
    ~SimulatedCameras() override;

    std::vector<std::string> videoNodes() override;
    std::string deviceLink(const std::string& node) override;
    std::string deviceName(const std::string& node) override;
    int open(const std::string& node, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* argument) override;
    void* mmap(std::size_t length, int protection, int flags, int fd, off_t offset) override;
    int munmap(void* address, std::size_t length) override;

    // The camera is pulled out: reads fail with ENODEV from now on.
    void unplug(const std::string& node);
    // A silent camera streams but delivers no frames.
    void setSilent(const std::string& node, bool silent);
    // The format the input set last on the node (fourcc, 0 before), and its rate.
    std::uint32_t chosenFourcc(const std::string& node);
    scanout::FrameRate chosenRate(const std::string& node);
    int openDescriptors();

private:
    struct Session;
    Session* find(int fd);

    std::vector<SimCamera> cameras_;
    std::mutex mutex_;
    std::map<int, std::unique_ptr<Session>> sessions_;
    std::map<std::string, bool> unplugged_, silent_;
    std::map<std::string, std::uint32_t> chosen_;
    std::map<std::string, scanout::FrameRate> chosenRate_;
};

} // namespace qn::capture::test
