#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include <qn/scanout/PictureEncoding.h>
#include <qn/web/Text.h>

#include "MediaCacheParts.h"

namespace qn::channel::mediacache {

std::uint64_t fnv1a(std::string_view text) {
    // Not the published offset basis: cache folders on disk are named with this one.
    std::uint64_t hash = 1469598103934665603ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

std::optional<web::Json> loadJson(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return web::Json::parse(text);
}

bool saveFile(const fs::path& file, const void* bytes, std::size_t length) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
    out.close();
    return !out.fail();
}

bool replaceFile(const fs::path& file, const std::string& bytes, std::string* error) {
    const fs::path temporary = fs::path(file.string() + ".tmp");
    auto fail = [&](int code) {
        if (error) *error = std::generic_category().message(code);
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
    };
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (!out) return fail(errno);
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    const int writeError = errno;
    if (std::fclose(out) != 0 || !written) return fail(written ? errno : writeError);
    std::error_code ec;
    fs::rename(temporary, file, ec);
    if (ec) return fail(ec.value());
    return true;
}

std::uint64_t folderBytes(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    while (!ec && it != end) {
        std::error_code statError;
        if (it->is_regular_file(statError)) {
            const auto size = it->file_size(statError);
            if (!statError) total += size;
        }
        it.increment(ec);
    }
    return total;
}

bool isVideoFile(const fs::path& file) {
    const std::string ext = toLower(file.extension().string());
    for (const char* video : {".mov", ".mp4", ".m4v", ".webm", ".mkv", ".mxf", ".avi", ".mpg", ".mpeg", ".ts"})
        if (ext == video) return true;
    return false;
}

bool isPlainFile(const fs::path& file) {
    std::error_code ec;
    return fs::symlink_status(file, ec).type() == fs::file_type::regular;
}

void removeAll(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

std::optional<fs::file_time_type> modifiedAt(const fs::path& file) {
    std::error_code ec;
    const auto time = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return time;
}

void touch(const fs::path& file) {
    std::error_code ec;
    fs::last_write_time(file, fs::file_time_type::clock::now(), ec);
}

std::int64_t unixMs(fs::file_time_type time) {
    const auto system = std::chrono::file_clock::to_sys(time);
    return std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
}

namespace {
void fitGrid(int frames, int cellWidth, SheetLayout& layout) {
    layout.columns = std::max(1, std::min(8192 / cellWidth, frames));
    layout.rows = (frames + layout.columns - 1) / layout.columns;
}
} // namespace

SheetLayout sheetLayout(int frames, int cellWidth, int cellHeight, int width, int height) {
    SheetLayout layout{0, 0, cellWidth, cellHeight};
    fitGrid(frames, layout.cellWidth, layout);
    while (static_cast<std::int64_t>(layout.rows) * layout.cellHeight > 8192 && layout.cellWidth > 8) {
        layout.cellWidth = std::max(8, static_cast<int>(layout.cellWidth * 0.9));
        layout.cellHeight =
            std::max(2, static_cast<int>(std::lround(static_cast<double>(layout.cellWidth) * height / width)));
        fitGrid(frames, layout.cellWidth, layout);
    }
    return layout;
}

void cellSize(int width, int height, int* cellWidth, int* cellHeight) {
    *cellWidth = std::min(width, 480);
    *cellHeight = std::max(2, static_cast<int>(std::lround(static_cast<double>(*cellWidth) * height / width)));
}

std::vector<std::uint8_t> boxResize(const std::vector<std::uint8_t>& plane, int sw, int sh, int tw, int th) {
    std::vector<std::uint32_t> sums(static_cast<std::size_t>(tw) * th, 0);
    std::vector<std::uint32_t> counts(sums.size(), 0);
    for (int y = 0; y < sh; ++y) {
        const int ty = std::min(th - 1, static_cast<int>(static_cast<std::int64_t>(th) * y / sh));
        for (int x = 0; x < sw; ++x) {
            const int tx = std::min(tw - 1, static_cast<int>(static_cast<std::int64_t>(tw) * x / sw));
            const std::size_t at = static_cast<std::size_t>(ty) * tw + tx;
            sums[at] += plane[static_cast<std::size_t>(y) * sw + x];
            ++counts[at];
        }
    }
    std::vector<std::uint8_t> out(sums.size(), 0);
    for (std::size_t i = 0; i < out.size(); ++i)
        if (counts[i]) out[i] = static_cast<std::uint8_t>((sums[i] + counts[i] / 2) / counts[i]);
    return out;
}

std::vector<std::uint8_t> alphaPng(const std::vector<std::uint8_t>& plane, int width, int height) {
    std::vector<std::uint8_t> bgra(plane.size() * 4, 255);
    for (std::size_t i = 0; i < plane.size(); ++i) bgra[i * 4 + 3] = plane[i];
    scanout::FrameView view;
    view.format = scanout::PixelFormat::BGRA;
    view.width = width;
    view.height = height;
    view.data = bgra.data();
    view.size = bgra.size();
    view.stride = static_cast<std::size_t>(width) * 4;
    return scanout::encodePng(view);
}

} // namespace qn::channel::mediacache
