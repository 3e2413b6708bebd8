#include "XcbShmImage.h"

#include "XcbProperties.h"

#include <fmt/format.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

namespace qn::capture::x11 {

std::string errorText(const xcb_generic_error_t* error) {
    if (!error) return "no answer from the X server";
    return fmt::format("X error {} on request {}.{}", error->error_code, error->major_code, error->minor_code);
}

ShmImage::~ShmImage() {
    release();
}

void ShmImage::release() {
    if (seg_) xcb_shm_detach(c_, seg_);
    if (data_) shmdt(data_);
    seg_ = 0;
    data_ = nullptr;
    capacity_ = 0;
}

bool ShmImage::reserve(std::size_t bytes, std::string* error) {
    if (bytes <= capacity_) return true;
    release();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
        if (error) *error = fmt::format("shared memory: {}", std::strerror(errno));
        return false;
    }
    void* mapped = shmat(id, nullptr, 0);
    if (mapped == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        if (error) *error = fmt::format("shared memory: {}", std::strerror(errno));
        return false;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(c_);
    xcb_generic_error_t* failed = xcb_request_check(c_, xcb_shm_attach_checked(c_, seg, static_cast<std::uint32_t>(id), 0));
    // Attached (or refused) by now: the segment goes away with its last user.
    shmctl(id, IPC_RMID, nullptr);
    if (failed) {
        if (error) *error = errorText(failed);
        std::free(failed);
        shmdt(mapped);
        return false;
    }
    seg_ = seg;
    data_ = static_cast<std::uint8_t*>(mapped);
    capacity_ = bytes;
    return true;
}

bool ShmImage::grab(xcb_drawable_t drawable, int x, int y, int width, int height, std::string* error) {
    if (width <= 0 || height <= 0) {
        if (error) *error = "empty picture";
        return false;
    }
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    if (!reserve(stride * static_cast<std::size_t>(height), error)) return false;
    xcb_generic_error_t* failed = nullptr;
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c_,
        xcb_shm_get_image(c_, drawable, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
        &failed));
    if (!reply) {
        if (error) *error = errorText(failed);
        std::free(failed);
        return false;
    }
    stride_ = stride;
    depth_ = reply->depth;
    return true;
}

} // namespace qn::capture::x11
