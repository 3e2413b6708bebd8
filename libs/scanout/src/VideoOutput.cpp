#include <qn/scanout/VideoOutput.h>

namespace qn::scanout {

const char* outputStateName(std::int32_t state) {
    switch (state) {
    case OutputRunning: return "running";
    case OutputError: return "error";
    default: return "stopped";
    }
}

FrameFormat VideoOutput::frameFormat() const {
    FrameFormat format;
    format.format = PixelFormat::UYVY;
    return format;
}

web::Json outputStatusJson(const OutputStatus& status) {
    web::Json out = web::Json::object();
    out["state"] = outputStateName(status.state);
    out["message"] = status.message;
    out["framesOut"] = status.framesOut;
    out["framesDropped"] = status.framesDropped;
    out["framesLate"] = status.framesLate;
    if (status.connections >= 0) out["connections"] = status.connections;
    if (status.buffered >= 0) out["buffered"] = status.buffered;
    if (status.recording >= 0) {
        out["recording"] = status.recording == 1;
        out["file"] = status.file;
        out["bytes"] = status.bytes;
    }
    web::Json tally = web::Json::object();
    tally["program"] = status.tallyProgram;
    tally["preview"] = status.tallyPreview;
    out["tally"] = std::move(tally);
    return out;
}

} // namespace qn::scanout
