// The application on 127.0.0.1 and, on 127.0.0.2 with the same port, a page
// of another site that tries to take it over; for origin-attack.test.mjs.
// Standard input, one line each:
//   state   the channel's settings and what the channel was asked to do
// The first line says "port <n>".
#include "AppTestSupport.h"

#include <iostream>

namespace {

constexpr const char* kAttackPage = R"(<!doctype html>
<title>another site</title>
<script>
window.attack = (async () => {
  const target = 'http://127.0.0.1:' + location.port;
  const out = {};
  // Move the layout folder to "/": JSON needs a preflight first.
  try {
    const r = await fetch(target + '/api/channels/main', {
      method: 'PATCH', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ lumora: { folder: '/' } }) });
    out.patch = 'answered ' + r.status;
  } catch (e) { out.patch = 'blocked'; }
  // A request without preflight reaches the server, blind.
  try {
    await fetch(target + '/api/channels/main/stop', { method: 'POST', mode: 'no-cors', body: 'x' });
    out.stop = 'sent';
  } catch (e) { out.stop = 'blocked'; }
  try {
    const r = await fetch(target + '/api/channels/main/lumora/files?path=evil.html', {
      method: 'PUT', body: 'taken over' });
    out.put = 'answered ' + r.status;
  } catch (e) { out.put = 'blocked'; }
  try {
    const r = await fetch(target + '/api/status');
    out.read = 'read ' + (await r.text()).length;
  } catch (e) { out.read = 'blocked'; }
  return out;
})();
</script>
)";

} // namespace

int main() {
    using namespace lumoranative::test;
    qn::setLogLevel(qn::LogLevel::warn); // standard output carries the answers
    AppFixture f;
    if (!f.start()) {
        std::cout << "start failed: " << f.app->startError() << std::endl;
        return 1;
    }
    qn::web::HttpServer site;
    site.setFallback([](const qn::web::HttpRequest& request) -> std::optional<qn::web::HttpResponse> {
        if (request.path != "/") return std::nullopt;
        qn::web::HttpResponse page;
        page.contentType = "text/html; charset=utf-8";
        page.body = kAttackPage;
        return page;
    });
    std::string error;
    if (!site.listen("127.0.0.2", f.app->controlPort(), &error)) {
        std::cout << "no second site: " << error << std::endl;
        return 1;
    }
    std::cout << "port " << f.app->controlPort() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "state") {
            std::cout << lumoranative::channelConfigToJson(f.channel->config()).dump(-1) << " stops "
                      << f.channel->stops << std::endl;
        } else {
            std::cout << "unknown" << std::endl;
        }
    }
    site.stop();
    return 0;
}
