/*
 * Polls one RACE RESULT event for as long as the source runs. Each round sends the configured
 * queries one after another and publishes a single value holding all their answers under the query
 * names, together with the errors of that round. Unusable settings or an empty query list end the
 * run with a "waiting" status before any request.
 */
#include "RaceResultClient.h"

#include <qn/channel/DataSourceType.h>

namespace qn::channel {
namespace {

using qn::web::Json;

// Runs the queries of one RACE RESULT event every interval and publishes
// their last good answers together.
class RaceResultSource final : public DataSources::Source {
public:
    using Source::Source;

protected:
    void run() override {
        // Lives for the whole run, so an online login serves many rounds. Its waits go through
        // sleepFor, the source's own sleep.
        RaceResultClient client(config.raceResult, [this](std::int64_t ms) { return sleepFor(ms); });
        if (const std::string reason = client.checkSettings(); !reason.empty()) {
            onStatus("waiting", reason);
            return;
        }
        if (config.raceResult.queries.empty()) {
            onStatus("waiting", "No queries");
            return;
        }
        onStatus("waiting", "Asking " + client.describe());
        // 2.5 seconds become 2500 ms; fractions of a millisecond are cut off.
        const auto intervalMs = static_cast<std::int64_t>(config.intervalSeconds * 1000.0);
        // Outside the loop on purpose: a query that fails keeps its answer from an earlier round.
        Json values = Json::object();
        while (true) {
            const auto start = std::chrono::steady_clock::now();
            std::string errors;
            for (const auto& query : config.raceResult.queries) {
                std::string error;
                auto answer = runRaceResultQuery(client, query, &error);
                // Checked before the answer is used, so a request cut short by stopping isn't
                // published as an error.
                if (isStopping()) return;
                if (answer) {
                    values[query.name] = std::move(*answer);
                } else {
                    errors += (errors.empty() ? "" : "; ") + query.name + ": " + error;
                    // A query without any good answer yet appears as null, so its name is present
                    // from the first round on.
                    if (!values.has(query.name)) values[query.name] = Json();
                }
            }
            Json value = result(errors.empty(), errors, start);
            value["text"] = values.dump();
            onValue(std::move(value));
            if (!waitUnlessRefreshed(intervalMs)) return;
        }
    }
};

std::unique_ptr<DataSources::Source> makeRaceResultSource(DataSourceConfig config,
                                                          DataSources::Source::ValueCallback onValue,
                                                          DataSources::Source::StatusCallback onStatus, std::string*) {
    return std::make_unique<RaceResultSource>(std::move(config), std::move(onValue), std::move(onStatus));
}

} // namespace

// A const object is local to its file by default; this declaration makes it visible to the others.
extern const DataSourceType raceResultSourceType;
const DataSourceType raceResultSourceType{.type = "raceresult", .make = makeRaceResultSource};

} // namespace qn::channel
