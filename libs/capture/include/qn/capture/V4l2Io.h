#pragma once

// The calls the webcam input makes on a Video4Linux2 device, behind one small
// interface: the real one goes to the kernel, a test can put a simulated
// camera in its place. Results are as the system calls give them (-1 with
// errno set on failure). A device's descriptor must be pollable.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace qn::capture {

class V4l2Io {
public:
    virtual ~V4l2Io() = default;
    // The "/dev/video*" nodes, in name order (video2 before video10).
    virtual std::vector<std::string> videoNodes() = 0;
    // The stable name of a node (its /dev/v4l/by-id link); empty without one.
    virtual std::string deviceLink(const std::string& node) = 0;
    // The device's name as the driver gives it, without opening it.
    virtual std::string deviceName(const std::string& node) = 0;
    virtual int open(const std::string& node, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual void* mmap(std::size_t length, int protection, int flags, int fd, off_t offset) = 0;
    virtual int munmap(void* address, std::size_t length) = 0;
};

std::shared_ptr<V4l2Io> systemV4l2Io();

} // namespace qn::capture
