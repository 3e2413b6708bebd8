// Every route of the application behind the control server's admission
// rule, walked from its route table: pages of other origins change nothing,
// rebinding host names are misdirected, and the answers name only allowed
// origins.
#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace lumoranative::test {
namespace {

namespace fs = std::filesystem;

std::string headerOf(const CurlAnswer& a, const std::string& name) {
    const std::string lower = qn::toLower(a.headers);
    const std::string key = "\r\n" + name + ": ";
    const auto at = lower.find(key);
    if (at == std::string::npos) return "(none)";
    const auto start = at + key.size();
    return a.headers.substr(start, a.headers.find("\r\n", start) - start);
}

bool refusedByAdmission(const CurlAnswer& a) {
    return a.status == 403 && a.json().getString("error", "").find("allowedOrigins") != std::string::npos;
}

// What the requests could have changed: every file of the data folder, the
// channel's settings and what the stand-in channel was asked to do.
std::string snapshot(AppFixture& f) {
    std::ostringstream out;
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(f.folder.path())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    for (const auto& [path, content] : files) out << path << "\n" << content << "\n";
    out << f.call("GET", "/api/channels/main").json()["config"].dump(-1) << "\n";
    out << f.call("GET", "/api/ai").body << "\n";
    const AppConfig config = f.app->configCopy();
    out << appConfigToJson(config).dump(-1) << "\n";
    std::lock_guard lock(f.channel->mutex);
    out << f.channel->starts << " " << f.channel->stops << " " << f.channel->recordCalls.size() << " "
        << f.channel->reloads.size() << "\n";
    return out.str();
}

std::string concretePath(const std::vector<std::string>& segments) {
    std::string path;
    for (const std::string& segment : segments) {
        if (segment == ":id") path += "/main";
        else if (segment == ":output") path += "/rec1";
        else if (!segment.empty() && segment[0] == ':') path += "/probe";
        else path += "/" + segment;
    }
    return path.empty() ? "/" : path;
}

bool changes(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

TEST(AdmissionRoutes, EveryRouteFollowsTheRule) {
    Json config = Json::object();
    config["allowedOrigins"] = Json::array();
    config["allowedOrigins"].pushBack("http://controller.example");
    config["allowedHosts"] = Json::array();
    config["allowedHosts"].pushBack("studio.example");
    // Should a refused request get through after all, the AI proxy only
    // reaches a closed port here.
    Json ai = Json::object();
    ai["endpoint"] = "http://127.0.0.1:9/v1/messages";
    config["ai"] = ai;
    AppFixture f(config);
    ASSERT_TRUE(f.start()) << f.app->startError();
    const std::string port = std::to_string(f.app->controlPort());
    fs::create_directories(f.folder.path() / "Lumora Layouts");
    {
        std::ofstream(f.folder.path() / "Lumora Layouts" / "probe.html") << "<p>kept</p>";
    }

    const auto& routes = f.app->controlRoutes();
    ASSERT_GT(routes.size(), 20u);
    const std::string before = snapshot(f);
    const std::string attack =
        R"({"lumora":{"folder":"/"},"name":"evil","apiKey":"sk-evil","on":true,"maxDiskMB":1,"folder":"/"})";
    const std::vector<std::string> foreign = {"http://evil.example", "http://127.0.0.2:" + port, "null",
                                              "http://localhost:" + std::to_string(f.app->controlPort() + 1)};
    int changing = 0;
    for (const auto& route : routes) {
        const std::string target = concretePath(route.segments) + "?path=probe.html&key=probe";
        SCOPED_TRACE(route.method + " " + target);
        if (changes(route.method)) {
            ++changing;
            for (const std::string& origin : foreign) {
                const auto a = f.call(route.method, target, &attack, {"-H", "Origin: " + origin});
                EXPECT_TRUE(refusedByAdmission(a)) << origin << ": " << a.status << " " << a.body;
                EXPECT_EQ(headerOf(a, "access-control-allow-origin"), "(none)");
            }
        } else {
            const auto a = f.call(route.method, target, nullptr, {"-H", "Origin: http://evil.example"});
            EXPECT_FALSE(refusedByAdmission(a));
            EXPECT_EQ(headerOf(a, "access-control-allow-origin"), "(none)");
            EXPECT_EQ(headerOf(a, "vary"), "Origin");
        }
        const auto misdirected = f.call(route.method, target, changes(route.method) ? &attack : nullptr,
                                        {"-H", "Host: evil.example:" + port});
        EXPECT_EQ(misdirected.status, 421);
        EXPECT_NE(misdirected.json().getString("error", "").find("allowedHosts"), std::string::npos);
    }
    EXPECT_GT(changing, 10);
    EXPECT_EQ(snapshot(f), before);

    // Callers without Origin, the server's own pages under each loopback
    // name, and allowed origins and hosts pass the rule (what the route
    // itself then answers is its own business).
    const std::string harmless = "{}";
    const std::vector<std::vector<std::string>> accepted = {
        {},
        {"-H", "Origin: http://127.0.0.1:" + port},
        {"-H", "Origin: http://localhost:" + port},
        {"-H", "Origin: http://[::1]:" + port},
        {"-H", "Origin: http://controller.example"},
        {"-H", "Host: studio.example:" + port, "-H", "Origin: http://studio.example:" + port},
    };
    for (const auto& route : routes) {
        const std::string target = concretePath(route.segments);
        // Passing the rule, reveal would open the desktop's file manager.
        if (!changes(route.method) || target == "/api/config/reveal") continue;
        for (const auto& extra : accepted) {
            SCOPED_TRACE(route.method + " " + target + (extra.empty() ? "" : " " + extra.back()));
            const auto a = f.call(route.method, target, &harmless, extra);
            EXPECT_NE(a.status, 0);
            EXPECT_NE(a.status, 421);
            EXPECT_FALSE(refusedByAdmission(a)) << a.body;
        }
    }

    // The answer-header split: the API names an allowed origin, files any.
    const std::string own = "http://localhost:" + port;
    const auto status = f.call("GET", "/api/status", nullptr, {"-H", "Origin: " + own});
    EXPECT_EQ(headerOf(status, "access-control-allow-origin"), own);
    EXPECT_EQ(headerOf(status, "vary"), "Origin");
    EXPECT_EQ(headerOf(f.call("GET", "/api/status"), "access-control-allow-origin"), "*");
    const auto page = f.call("GET", "/index.html", nullptr, {"-H", "Origin: http://evil.example"});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(headerOf(page, "access-control-allow-origin"), "*");
    const auto preflight = f.call("OPTIONS", "/api/channels/main", nullptr, {"-H", "Origin: http://evil.example"});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(headerOf(preflight, "access-control-allow-origin"), "(none)");
    const auto ownPreflight = f.call("OPTIONS", "/api/channels/main", nullptr, {"-H", "Origin: " + own});
    EXPECT_EQ(headerOf(ownPreflight, "access-control-allow-origin"), own);
    EXPECT_EQ(headerOf(f.call("OPTIONS", "/app.js", nullptr, {"-H", "Origin: http://evil.example"}),
                       "access-control-allow-origin"),
              "*");
}

TEST(AdmissionRoutes, SettingsAreWrittenOnlyWhenSet) {
    AppConfig c;
    EXPECT_FALSE(appConfigToJson(c).has("allowedHosts"));
    EXPECT_FALSE(appConfigToJson(c).has("allowedOrigins"));
    Json root = Json::object();
    root["allowedHosts"] = Json::parse(R"(["studio.example", 5, " ", " cam.example "])").value();
    root["allowedOrigins"] = Json::parse(R"(["http://controller.example:3000"])").value();
    c = parseAppConfig(root);
    EXPECT_EQ(c.allowedHosts, (std::vector<std::string>{"studio.example", "cam.example"}));
    EXPECT_EQ(c.allowedOrigins, (std::vector<std::string>{"http://controller.example:3000"}));
    const Json written = appConfigToJson(c);
    EXPECT_EQ(written.get("allowedHosts").dump(-1), R"(["studio.example","cam.example"])");
    EXPECT_EQ(written.get("allowedOrigins").dump(-1), R"(["http://controller.example:3000"])");
}

} // namespace
} // namespace lumoranative::test
