#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <qn/web/Json.h>

namespace qn::channel {

// The page, input and runtime part of the channel status; the last complete
// one is kept for the answers given while the lifecycle lock is busy.
struct ChannelStatusCache {
    bool alive = false;
    bool loading = false;
    std::string url;
    std::string title;
    std::string error;
    std::int32_t crashes = 0;
    web::Json input;    // the "input" object, or null
    web::Json lumora;   // the "lumora" object, or null
    web::Json graphics; // the "graphics" object, or null
    // When the channel last started, as seen under the lock.
    std::chrono::steady_clock::time_point startTime{};
};

// 20 x log10 of the amplitude to 0.1 dB; -100 at or below 0.00001.
double levelDb(float amplitude);

} // namespace qn::channel
