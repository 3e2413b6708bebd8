#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qn::update {

inline constexpr const char* kUpdateUserAgent = "Varnel Pacewell";
inline constexpr std::uint64_t kMaxUpdateDownloadBytes = 536'870'912; // 512 MiB

// (bytes, byte count, announced total or 0) -> go on.
using ChunkSink = std::function<bool(const char* data, std::size_t size, std::uint64_t total)>;
// (received, announced total or 0) -> go on.
using DownloadProgress = std::function<bool(std::uint64_t received, std::uint64_t total)>;

// One streaming GET: only a 200 answer reaches the sink. False with the
// error text on any failure.
bool streamGet(const std::string& url, const ChunkSink& sink, std::string* error);

// The whole body of a GET.
std::optional<std::string> httpGet(const std::string& url, std::string* error = nullptr);

// Downloads into "<target>.part", then renames it to the target. A failed
// download leaves no partial file and keeps an existing target.
bool downloadFile(const std::string& url, const std::filesystem::path& target, const DownloadProgress& progress,
                  std::string* error = nullptr);

} // namespace qn::update
