/*
 * Requests one URL in a loop and publishes a JSON value for each outcome, good or bad. run hands
 * httpCall a wait function that a stop interrupts, then sorts the outcome into a failed call, an
 * empty or unparsable body, a status outside 200 to 299, or good text. The good text is held in
 * lastGood and goes out again with later errors.
 */
#include <qn/channel/DataSourceText.h>
#include <qn/channel/DataSourceType.h>
#include <qn/channel/HttpCall.h>

#include <fmt/format.h>

#include <algorithm>
#include <span>

namespace qn::channel {
namespace {

std::string bodyText(std::string_view body) {
    return decodeSourceText(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

// Fetches one URL again and again and publishes the text of its answer.
class HttpSource final : public DataSources::Source {
public:
    using Source::Source;

protected:
    void run() override {
        const std::string url = config.url;
        if (url.empty()) {
            onStatus("waiting", "No URL");
            return;
        }
        onStatus("waiting", "Requesting " + url);
        // Seconds to whole milliseconds: 0.5 gives 500. The wait starts after publishing, so the
        // time of the request adds to the period.
        const auto intervalMs = static_cast<std::int64_t>(config.intervalSeconds * 1000.0);
        HttpCall request;
        request.url = url;
        std::string lastGood;
        const HttpWait wait = [this](std::int64_t ms) { return sleepFor(ms); };
        while (true) {
            const auto start = std::chrono::steady_clock::now();
            const HttpAnswer answer = httpCall(request, wait);
            // A stop during the call drops the answer, even a good one.
            if (isStopping()) return;

            std::string error;
            if (!answer.ok) {
                error = fmt::format("Error fetching data from {}: {}", url, answer.error);
            } else if (answer.status >= 200 && answer.status <= 299) {
                if (answer.body.empty()) {
                    error = "Error parsing: Response is empty.";
                } else {
                    std::string text = bodyText(answer.body);
                    if (const auto reason = parseSourceContent(text, "json"); !reason.empty())
                        error = "Error parsing data: " + reason;
                    else
                        lastGood = std::move(text);
                }
            } else {
                // At most the first 300 bytes of an error page go into the message.
                const std::string_view head(answer.body.data(), std::min<std::size_t>(answer.body.size(), 300));
                error = fmt::format("Error fetching data from {}: {}, {}", url, answer.status, bodyText(head));
            }

            auto value = result(error.empty(), error, start);
            // A failed call has no status to show, so httpCode is left out.
            if (answer.ok) value["httpCode"] = answer.status;
            if (!lastGood.empty()) value["text"] = lastGood;
            onValue(std::move(value));
            // A refresh cuts this wait short; one made during the request ends it at once.
            if (!waitUnlessRefreshed(intervalMs)) return;
        }
    }
};

std::unique_ptr<DataSources::Source> makeHttpSource(DataSourceConfig config, DataSources::Source::ValueCallback onValue,
                                                    DataSources::Source::StatusCallback onStatus, std::string*) {
    return std::make_unique<HttpSource>(std::move(config), std::move(onValue), std::move(onStatus));
}

} // namespace

extern const DataSourceType httpSourceType;
const DataSourceType httpSourceType{.type = "http", .make = makeHttpSource};

} // namespace qn::channel
