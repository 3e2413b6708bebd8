// A control server with an event stream, steered line by line on standard
// input, for the browser's EventSource test (sse-reconnect.test.mjs):
//   broadcast <event> <data>   one event to every listener
//   clients                    the number of listeners
//   restart                    stop and listen again on the same port
// Each command answers one line; the first line says "port <n>".
#include <cstdio>
#include <iostream>
#include <string>

#include "HttpTestSupport.h"
#include "qn/web/HttpServer.h"
#include "qn/web/Log.h"

namespace {

constexpr const char* kPage = R"(<!doctype html>
<title>events</title>
<script>
window.events = [];
const source = new EventSource('/events?from=page');
const note = (type, data) => window.events.push({ type, data, at: performance.now() });
source.addEventListener('open', () => note('open', ''));
source.addEventListener('error', () => note('error', String(source.readyState)));
for (const name of ['hello', 'status']) source.addEventListener(name, (e) => note(name, e.data));
</script>
)";

void answer(const std::string& line) {
    std::cout << line << std::endl;
}

} // namespace

int main() {
    qn::setLogLevel(qn::LogLevel::warn); // keep standard output for the answers
    qn::web::HttpServer server;
    int opened = 0;
    server.setEventStream("/events", [&opened] {
        ++opened;
        return std::vector<std::pair<std::string, std::string>>{{"hello", "{\"n\":" + std::to_string(opened) + "}"}};
    });
    server.setFallback([](const qn::web::HttpRequest& request) -> std::optional<qn::web::HttpResponse> {
        if (request.path != "/") return std::nullopt;
        qn::web::HttpResponse page;
        page.contentType = "text/html; charset=utf-8";
        page.body = kPage;
        return page;
    });
    if (!qn::web::test::listenOnFreePort(server)) {
        answer("no port");
        return 1;
    }
    const std::uint16_t port = server.port();
    answer("port " + std::to_string(port));
    for (std::string line; std::getline(std::cin, line);) {
        if (line.rfind("broadcast ", 0) == 0) {
            const std::string rest = line.substr(10);
            const std::size_t blank = rest.find(' ');
            server.broadcast(rest.substr(0, blank), blank == std::string::npos ? "" : rest.substr(blank + 1));
            answer("sent");
        } else if (line == "clients") {
            answer(std::to_string(server.eventClientCount()));
        } else if (line == "restart") {
            server.stop();
            answer(server.listen("127.0.0.1", port) ? "restarted" : "failed");
        } else {
            answer("unknown");
        }
    }
    server.stop();
    return 0;
}
