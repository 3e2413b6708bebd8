/*
 * Runs one port connection after another and turns received lines into JSON records.
 * connectionLoop picks the connection function by layer; that function calls back through
 * PortLink, and line decodes, checks and passes on the bytes. With a hold time set, records go
 * through a PacingQueue and a second thread publishes them, otherwise line calls onValue itself.
 * Statuses come from the source's thread in both cases, so with pacing the two callbacks run on
 * different threads.
 */
#include "PortConnections.h"
#include "PortLines.h"

#include <qn/channel/DataSourceText.h>
#include <qn/channel/DataSourceType.h>

#include <memory>
#include <thread>

namespace qn::channel {
namespace {

using qn::web::Json;

// Receives lines from a serial port, a TCP peer, TCP clients or UDP
// datagrams; each line is one record.
class PortSource final : public DataSources::Source, private PortLink {
public:
    using Source::Source;

protected:
    void run() override {
        const auto& port = config.port;
        std::thread pacer;
        if (port.holdSeconds > 0) {
            pacing = std::make_unique<PacingQueue>(port.holdSeconds, port.minHoldSeconds);
            // pacing is set before the thread starts and stays unchanged while it runs, so neither
            // thread needs a lock for the pointer.
            pacer = std::thread([this] { pacing->run([this](Json record) { onValue(std::move(record)); }); });
        }
        connectionLoop();
        // The pacer uses this object and onValue, so it must end before run returns; records still
        // queued are dropped.
        if (pacer.joinable()) {
            pacing->stop();
            pacer.join();
        }
    }

private:
    void connectionLoop() {
        const std::string& layer = config.port.layer;
        while (true) {
            const std::string reason = layer == "serial"      ? runSerialConnection(*this)
                                       : layer == "tcpClient" ? runTcpClientConnection(*this)
                                       : layer == "tcpServer" ? runTcpServerConnection(*this)
                                                              : runUdpReceiverConnection(*this);
            // Checked first because a stop yields an empty reason, which is not an error to show.
            if (isStopping()) return;
            onStatus("error", reason + " - trying again");
            // The pause keeps a refused connection from being retried in a tight loop; a stop ends
            // it early.
            if (!sleepFor(2000)) return;
        }
    }

    const DataSourceConfig& settings() const override { return config; }
    bool stopping() override { return isStopping(); }
    void status(const std::string& state, const std::string& message) override { onStatus(state, message); }
    void report(const std::string& message) override {
        if (dataReceived)
            onStatus("ok", message);
        else
            onStatus("waiting", message + ", no data yet");
    }

    void line(std::span<const std::uint8_t> bytes) override {
        const auto start = std::chrono::steady_clock::now();
        const auto& port = config.port;
        std::string text = decodePortText(bytes, port.encoding);
        std::erase(text, '\0');
        if (port.format == "json") {
            // Blank lines are skipped silently here; in other formats they become records.
            if (text.find_first_not_of(" \t\r\n") == std::string::npos) return;
            if (const auto reason = parseSourceContent(text, "json"); !reason.empty()) {
                onStatus("error", "A line was left out: " + reason);
                return;
            }
        }
        Json record = result(true, "", start);
        record["line"] = std::move(text);
        Json mappings = Json::array();
        for (const auto& m : config.mappings)
            mappings.pushBack(Json{{"name", m.name}, {"offset", m.offset}, {"length", m.length}, {"trim", m.trim}});
        record["mappings"] = std::move(mappings);
        // result leaves the format out for type "port", so it is set here.
        record["format"] = port.format;
        // Stays set across reconnects, so a later connection reports "ok" at once.
        dataReceived = true;
        if (pacing)
            pacing->push(std::move(record));
        else
            onValue(std::move(record));
    }

    bool dataReceived = false; // only the source's thread touches it
    std::unique_ptr<PacingQueue> pacing;
};

std::unique_ptr<DataSources::Source> makePortSource(DataSourceConfig config, DataSources::Source::ValueCallback onValue,
                                                    DataSources::Source::StatusCallback onStatus, std::string*) {
    return std::make_unique<PortSource>(std::move(config), std::move(onValue), std::move(onStatus));
}

} // namespace

extern const DataSourceType portSourceType;
const DataSourceType portSourceType{.type = "port", .make = makePortSource};

} // namespace qn::channel
