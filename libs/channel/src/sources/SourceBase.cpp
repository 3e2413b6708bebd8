/*
 * Gives each data source its own thread and the shared means to stop, refresh and time it. start
 * launches the derived class's run; stop and refresh set a flag under the mutex and notify wake. A
 * stop ends both kinds of wait, a refresh only waitUnlessRefreshed. Call stop before a derived
 * object is destroyed, since run may still be using its fields.
 */
#include "qn/channel/DataSources.h"

namespace qn::channel {

using qn::web::Json;

DataSources::Source::Source(DataSourceConfig c, ValueCallback value, StatusCallback status)
    : config(std::move(c)), onValue(std::move(value)), onStatus(std::move(status)) {}

DataSources::Source::~Source() {
    // The manager stops every source before it lets go of it.
    if (thread.joinable()) stop();
}

void DataSources::Source::start() { thread = std::thread([this] { run(); }); }

void DataSources::Source::refresh() {
    {
        std::lock_guard l(mutex);
        refreshRequested = true;
    }
    wake.notify_all();
}

void DataSources::Source::stop() {
    {
        std::lock_guard l(mutex);
        stopRequested = true;
    }
    wake.notify_all();
    // The join waits for run to return, so a callback on the source's own thread must not call
    // stop.
    if (thread.joinable()) thread.join();
}

bool DataSources::Source::sleepFor(std::int64_t ms) {
    std::unique_lock l(mutex);
    if (ms > 0) wake.wait_for(l, std::chrono::milliseconds(ms), [&] { return stopRequested; });
    return !stopRequested;
}

bool DataSources::Source::isStopping() {
    std::lock_guard l(mutex);
    return stopRequested;
}

bool DataSources::Source::takeRefresh() {
    std::lock_guard l(mutex);
    return std::exchange(refreshRequested, false);
}

bool DataSources::Source::waitUnlessRefreshed(std::int64_t ms) {
    std::unique_lock l(mutex);
    if (ms > 0)
        wake.wait_for(l, std::chrono::milliseconds(ms), [&] { return stopRequested || refreshRequested; });
    // Cleared on a time-out too; a refresh asked for before the call ends the wait at once, so it
    // is not lost.
    refreshRequested = false;
    return !stopRequested;
}

Json DataSources::Source::result(bool ok, const std::string& error, std::chrono::steady_clock::time_point start) const {
    using namespace std::chrono;
    // The wall clock dates the value, while the steady clock measures the duration, so setting the
    // clock cannot distort it.
    Json value{{"type", config.type},
               {"ok", ok},
               {"error", error},
               {"updatedAt", static_cast<std::int64_t>(
                                 duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count())},
               {"durationMs", duration<double, std::milli>(steady_clock::now() - start).count()}};
    if (config.type != "port") value["format"] = config.type == "file" ? config.format : std::string("json");
    return value;
}

} // namespace qn::channel
