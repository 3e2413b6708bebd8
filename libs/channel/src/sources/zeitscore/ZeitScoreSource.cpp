/*
 * Polls the queries of a Scory event at an interval and listens beside that to the server's live
 * hub, a SignalR hub reached by long polling. run checks the settings, starts liveLoop on a second
 * thread and stays in passes, which gathers the answers in one document for onValue. The threads
 * meet at refresh: the hub thread calls it when changeAffects finds a notification relevant, and
 * that ends the wait between two passes. Without a working hub the polling simply goes on.
 */
#include "ZeitScoreClient.h"

#include <qn/channel/DataSourceType.h>
#include <qn/web/Log.h>

#include <fmt/format.h>

#include <set>
#include <thread>

namespace qn::channel {

using qn::web::Json;
using namespace zeitscore;

// Whether a "Changed" notification of the live hub concerns these queries.
bool changeAffects(const Json& change, const std::vector<DataSourceConfig::ZeitScore::Query>& queries) {
    if (jsonMemberCI(change, "structure").asBool(false)) return true;
    std::set<std::int64_t> lists;
    for (const Json& id : jsonMemberCI(change, "lists").items()) lists.insert(id.asInt(0));
    const bool desk = jsonMemberCI(change, "desk").asBool(false);
    for (const auto& q : queries) {
        if (q.kind == "list" && lists.count(q.list)) return true;
        if (q.kind == "desk" && desk) return true;
        // These kinds cannot be matched to a list id or the desk flag, so any change counts. With
        // {"lists":[12]}, queries for list 7 and the desk stay quiet, while an athletes query asks
        // for a refresh.
        if (q.kind == "athletes" || q.kind == "get") return true;
    }
    return false;
}

namespace {

constexpr char recordSeparator = '\x1e';
constexpr int backOffSeconds[] = {2, 5, 10, 30};

// Runs a Scory event's queries every interval and at once when its live hub
// reports a change that concerns them.
class ZeitScoreSource final : public DataSources::Source {
public:
    using Source::Source;

protected:
    void run() override {
        ZeitScoreClient client(config.zeitScore, [this](std::int64_t ms) { return sleepFor(ms); });
        if (const std::string reason = client.problem(true); !reason.empty()) {
            onStatus("waiting", reason);
            return;
        }
        if (config.zeitScore.queries.empty()) {
            onStatus("waiting", "No queries");
            return;
        }
        // Started after the checks, so the early returns above leave no thread unjoined. passes
        // returns only when the source stops, which also ends liveLoop and lets the join finish.
        std::thread hub([this] { liveLoop(); });
        onStatus("waiting", "Asking " + client.describe());
        passes(client);
        hub.join();
    }

private:
    void passes(ZeitScoreClient& client) {
        const auto intervalMs = static_cast<std::int64_t>(config.intervalSeconds * 1000.0);
        // Lives across passes, so a query that fails keeps its last good answer in the document.
        Json document = Json::object();
        while (true) {
            const auto start = std::chrono::steady_clock::now();
            std::string errors;
            for (const auto& query : config.zeitScore.queries) {
                std::string error;
                auto answer = client.runQuery(query, &error);
                // Checked before the answer is used, so a stop during a request is not reported as
                // a failed query.
                if (isStopping()) return;
                if (answer) {
                    document[query.name] = std::move(*answer);
                } else {
                    errors += (errors.empty() ? "" : "; ") + query.name + ": " + error;
                    // A query that has not yet succeeded still gets its member, so every query
                    // name is present from the first pass on.
                    if (!document.has(query.name)) document[query.name] = Json();
                }
            }
            Json value = result(errors.empty(), errors, start);
            value["text"] = document.dump();
            onValue(std::move(value));
            if (!waitUnlessRefreshed(intervalMs)) return;
        }
    }

    // The configuration holds the server as entered; the client trims only its own copy, so the
    // slashes are removed here again.
    std::string hubAddress() const {
        std::string server = config.zeitScore.server;
        while (!server.empty() && server.back() == '/') server.pop_back();
        return server + "/hubs/live";
    }

    HttpAnswer hubRequest(const std::string& method, const std::string& url, const std::string& body,
                          int timeoutSeconds) {
        HttpCall call;
        call.method = method;
        call.url = url;
        call.body = body;
        call.timeoutSeconds = timeoutSeconds;
        if (method == "POST") call.contentType = "text/plain;charset=UTF-8";
        return httpCall(call, [this](std::int64_t ms) { return sleepFor(ms); });
    }

    bool hubSend(const std::string& address, const std::string& message) {
        return hubRequest("POST", address, message + recordSeparator, 30).status == 200;
    }

    // Waits 2, 5, 10 and then 30 seconds as attempts keep failing, the last step being repeated. A
    // session that got as far as listening sets the count back, so the next attempt follows after
    // 2 seconds.
    void liveLoop() {
        std::size_t failures = 0;
        while (!isStopping()) {
            if (session()) failures = 0;
            const int seconds = backOffSeconds[std::min(failures, std::size(backOffSeconds) - 1)];
            if (!sleepFor(std::int64_t{seconds} * 1000)) return;
            ++failures;
        }
    }

    // Goes through negotiation, a first poll, the handshake and the Join call, in that order, then
    // polls until the connection ends. True means that the event was being listened to, which
    // resets the back-off; an error in answer to Join gives false.
    bool session() {
        const std::string hub = hubAddress();
        const std::string& name = config.name;
        const HttpAnswer negotiated = hubRequest("POST", hub + "/negotiate?negotiateVersion=1", "", 30);
        if (!negotiated.ok || negotiated.status != 200) {
            qn::logDebug("Scory {}: no live hub ({})", name,
                         negotiated.ok ? std::to_string(negotiated.status) : negotiated.error);
            return false;
        }
        const Json answer = Json::parse(negotiated.body).value_or(Json());
        std::string token = jsonText(jsonMemberCI(answer, "connectionToken"));
        // Servers that negotiate with version 0 send only a connectionId, which then identifies
        // the connection.
        if (token.empty()) token = jsonText(jsonMemberCI(answer, "connectionId"));
        if (token.empty()) return false;
        const std::string address = hub + "?id=" + urlEncode(token);

        // The first poll opens the long-polling connection and carries no messages; the handshake
        // may be sent only after it.
        if (hubRequest("GET", address, "", 30).status != 200) return false;
        if (!hubSend(address, R"({"protocol":"json","version":1})")) return false;
        if (isStopping()) return false;

        const std::string& eventId = config.zeitScore.eventId;
        bool handshakeSeen = false;
        bool listening = false;
        while (true) {
            // The server holds a poll open until it has messages or its own limit runs out, hence
            // the longer timeout. An empty answer with status 200 just leads to the next poll.
            const HttpAnswer poll = hubRequest("GET", address, "", 120);
            if (!poll.ok || poll.status != 200) return listening;
            std::size_t from = 0;
            // One body can carry several messages, each closed by the separator.
            for (std::size_t end; (end = poll.body.find(recordSeparator, from)) != std::string::npos; from = end + 1) {
                const auto message = Json::parse(std::string_view(poll.body).substr(from, end - from));
                if (!message || !message->isObject()) continue;
                // The first message answers the handshake, and Join has to wait for it.
                if (!handshakeSeen) {
                    if (const std::string error = jsonText(jsonMemberCI(*message, "error")); !error.empty()) {
                        qn::logDebug("Scory {}: live results: {}", name, error);
                        return false;
                    }
                    const Json join{{"type", 1},
                                    {"invocationId", "1"},
                                    {"target", "Join"},
                                    {"arguments", Json(Json::Array{Json(eventId)})}};
                    if (!hubSend(address, join.dump())) return false;
                    handshakeSeen = true;
                    continue;
                }
                const std::int64_t type = jsonMemberCI(*message, "type").asInt(0);
                // In SignalR's protocol type 3 completes a call, here Join as the only one made;
                // type 1 is a call from the server and type 7 closes the connection.
                if (type == 3) {
                    if (const std::string error = jsonText(jsonMemberCI(*message, "error")); !error.empty()) {
                        qn::logDebug("Scory {}: live results of event {}: {}", name, eventId, error);
                        return false;
                    }
                    listening = true;
                    qn::logDebug("Scory {}: listening to event {}", name, eventId);
                } else if (type == 1 && jsonText(jsonMemberCI(*message, "target")) == "Changed") {
                    const Json& arguments = jsonMemberCI(*message, "arguments");
                    if (arguments.isArray() && arguments.size() > 0 &&
                        changeAffects(arguments.at(0), config.zeitScore.queries))
                        refresh();
                } else if (type == 7) {
                    return listening;
                }
            }
            if (isStopping()) return listening;
        }
    }
};

std::unique_ptr<DataSources::Source> makeZeitScoreSource(DataSourceConfig config,
                                                         DataSources::Source::ValueCallback onValue,
                                                         DataSources::Source::StatusCallback onStatus, std::string*) {
    return std::make_unique<ZeitScoreSource>(std::move(config), std::move(onValue), std::move(onStatus));
}

} // namespace

// A const object at namespace scope has internal linkage by default; this declaration makes it
// visible to other source files.
extern const DataSourceType zeitScoreSourceType;
const DataSourceType zeitScoreSourceType{.type = "zeitscore", .make = makeZeitScoreSource};

} // namespace qn::channel
