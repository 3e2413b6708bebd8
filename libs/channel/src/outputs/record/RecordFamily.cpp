// Recording to files. The output and its pipeline live in libs/scanout; this
// is what the channel needs to configure and make one.

#include <qn/channel/OutputFamily.h>

#include <qn/scanout/RecordOutput.h>

#include "../../JsonRead.h"
#include "../OutputFromSettings.h"

namespace qn::channel {
namespace {

using namespace detail;

// The accepted codec names; matching is exact and case-sensitive. The error text in read spells
// out the same six, so both must change together.
bool isRecordCodec(const std::string& codec) {
    return codec == "prores" || codec == "prores-noalpha" || codec == "cineform" || codec == "utvideo" ||
           codec == "h264" || codec == "mpeg2";
}

bool read(const web::Json& body, OutputConfig& out, std::string& error) {
    auto& record = out.record;
    readText(body, "name", record.name);
    // The current folder is the fallback, and trimming applies to whichever value results.
    record.folder = trimSpaces(body.getString("folder", record.folder));
    readText(body, "codec", record.codec);
    readClamped(body, "segmentMinutes", record.segmentMinutes, 0, 1440);
    readBool(body, "audio", record.audio);
    // Checks the stored codec after the fields are read, not the request's text. On false,
    // out.record may therefore already hold new values.
    if (!isRecordCodec(record.codec)) {
        error = "record codec must be 'prores', 'prores-noalpha', 'cineform', 'utvideo', 'h264' or 'mpeg2'";
        return false;
    }
    return true;
}

void write(const OutputConfig& output, web::Json& json) {
    const auto& record = output.record;
    json["name"] = record.name;
    json["folder"] = record.folder;
    json["codec"] = record.codec;
    json["segmentMinutes"] = record.segmentMinutes;
    json["audio"] = record.audio;
}

} // namespace

const OutputFamily& recordOutputFamily() {
    // No liveKeys or applyLive are set here, so those members keep the defaults of the struct, as
    // do the picture and interlace flags.
    static const OutputFamily family{
        .type = "record",
        .read = read,
        .write = write,
        .make = makeOutputFrom<scanout::RecordOutput, &OutputConfig::record>,
    };
    return family;
}

} // namespace qn::channel
