#pragma once

#include <string>

#include <qn/scanout/NdiLib.h>

namespace qn::scanout {

// The NDI runtime's functions, loaded on the first call (concurrent callers wait
// for that one load) and kept for the process; null when no usable runtime was
// found. `error`, when given, receives the loader's text (empty on success).
const NdiTable* getNdi(std::string* error = nullptr);

bool isNdiAvailable(std::string* error);

// The runtime's version text; empty without a usable runtime.
std::string ndiVersion();

// Where the not-found message sends the user.
constexpr const char* kNdiDownloadAddress = "https://ndi.video/for-developers/ndi-sdk/";

} // namespace qn::scanout
