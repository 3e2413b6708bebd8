#pragma once

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <string>

// A shared-memory image that X fills with one request per grab.
namespace qn::capture::x11 {

class ShmImage {
public:
    explicit ShmImage(xcb_connection_t* c) : c_(c) {}
    ~ShmImage();
    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;

    // Reads width x height of the drawable at (x, y) as 32-bit pixels; false
    // with the error text when X refused.
    bool grab(xcb_drawable_t drawable, int x, int y, int width, int height, std::string* error);

    std::uint8_t* data() const { return data_; }
    std::size_t stride() const { return stride_; }
    std::uint8_t depth() const { return depth_; }

private:
    bool reserve(std::size_t bytes, std::string* error);
    void release();

    xcb_connection_t* c_;
    xcb_shm_seg_t seg_ = 0;
    std::uint8_t* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t stride_ = 0;
    std::uint8_t depth_ = 0;
};

std::string errorText(const xcb_generic_error_t* error);

} // namespace qn::capture::x11
