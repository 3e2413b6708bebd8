#pragma once

#include <functional>
#include <optional>
#include <string>

#include <qn/scanout/MediaPicture.h>

namespace qn::scanout {

// Every picture of the file's best video stream in decoding order, until
// `each` returns false. `fps` gets the stream's average rate (else its base
// rate, else 0).
bool decodePictures(const std::string& path, const std::function<bool(const MediaPicture&)>& each,
                    double* fps = nullptr, std::string* error = nullptr);

// The picture at `seconds` (negative: 10 % into the clip, at most 3 s; past
// the end: just before it), at most `width` pixels wide (0: its own size).
std::optional<MediaPicture> decodePictureAt(const std::string& path, double seconds, int width,
                                            std::string* error = nullptr);

} // namespace qn::scanout
