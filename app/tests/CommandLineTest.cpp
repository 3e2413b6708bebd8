#include "lumoranative/CommandLine.h"

#include <qn/web/Log.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <sstream>

namespace lumoranative {
namespace {

struct Case {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    std::string err;
    std::function<void(const CommandLineOptions&)> check;
};

class CommandLineTable : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTable, ParsesAsExpected) {
    const auto& c = GetParam();
    CommandLineOptions options;
    std::ostringstream out, err;
    EXPECT_EQ(parseCommandLine(options, c.args, out, err), c.ok);
    EXPECT_EQ(err.str(), c.err);
    if (c.ok) {
        EXPECT_EQ(out.str(), "");
    }
    if (c.check) c.check(options);
}

const std::string badPort = "invalid --port\n";
const std::string badInstance = "invalid --instance (letters, digits, - and _ only)\n";

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTable,
    ::testing::Values(
        Case{"nothing", {}, true, "",
             [](const CommandLineOptions& o) {
                 EXPECT_TRUE(o.configPath.empty());
                 EXPECT_FALSE(o.port);
                 EXPECT_FALSE(o.bindAddress);
                 EXPECT_FALSE(o.gpu);
                 EXPECT_TRUE(o.showWindow);
                 EXPECT_TRUE(o.instance.empty());
                 EXPECT_TRUE(o.file.empty());
             }},
        Case{"port_max", {"--port=65535"}, true, "", [](const CommandLineOptions& o) { EXPECT_EQ(o.port, 65535); }},
        Case{"port_trailing_letters", {"--port=8091x"}, true, "",
             [](const CommandLineOptions& o) { EXPECT_EQ(o.port, 8091); }},
        Case{"port_too_big", {"--port=65536"}, false, badPort, {}},
        Case{"port_huge", {"--port=99999999999999999999"}, false, badPort, {}},
        Case{"port_zero", {"--port=0"}, false, badPort, {}},
        Case{"port_empty", {"--port="}, false, badPort, {}},
        Case{"port_sign", {"--port=+80"}, false, badPort, {}},
        Case{"port_space", {"--port= 80"}, false, badPort, {}},
        Case{"port_separate_argument", {"--port", "8100", "--hidden"}, false, badPort,
             [](const CommandLineOptions& o) { EXPECT_TRUE(o.showWindow); }},
        Case{"options_before_error_applied", {"--hidden", "--port=0"}, false, badPort,
             [](const CommandLineOptions& o) { EXPECT_FALSE(o.showWindow); }},
        Case{"instance_ok", {"--instance=Studio_2-b"}, true, "",
             [](const CommandLineOptions& o) { EXPECT_EQ(o.instance, "Studio_2-b"); }},
        Case{"instance_dot", {"--instance=a.b"}, false, badInstance, {}},
        Case{"instance_empty", {"--instance="}, false, badInstance, {}},
        Case{"instance_40", {"--instance=" + std::string(40, 'a')}, true, "",
             [](const CommandLineOptions& o) { EXPECT_EQ(o.instance.size(), 40u); }},
        Case{"instance_41", {"--instance=" + std::string(41, 'a')}, false, badInstance, {}},
        Case{"instance_non_ascii", {"--instance=Stu\xC3\xA9"}, false, badInstance, {}},
        Case{"bind_empty", {"--bind="}, true, "",
             [](const CommandLineOptions& o) { EXPECT_EQ(o.bindAddress, std::optional<std::string>("")); }},
        Case{"bind_keeps_equals", {"--bind=a=b"}, true, "",
             [](const CommandLineOptions& o) { EXPECT_EQ(o.bindAddress, std::optional<std::string>("a=b")); }},
        Case{"gpu_last_wins", {"--gpu", "--no-gpu"}, true, "",
             [](const CommandLineOptions& o) { EXPECT_EQ(o.gpu, std::optional<bool>(false)); }},
        Case{"no_gpu_then_gpu", {"--no-gpu", "--gpu"}, true, "",
             [](const CommandLineOptions& o) { EXPECT_EQ(o.gpu, std::optional<bool>(true)); }},
        Case{"hidden_with_value", {"--hidden=no"}, true, "",
             [](const CommandLineOptions& o) { EXPECT_FALSE(o.showWindow); }},
        Case{"config_as_written", {"--config=rel/x.json"}, true, "",
             [](const CommandLineOptions& o) { EXPECT_EQ(o.configPath, std::filesystem::path("rel/x.json")); }},
        Case{"web_root", {"--web-root=/srv/ui"}, true, "",
             [](const CommandLineOptions& o) { EXPECT_EQ(o.webRoot, std::filesystem::path("/srv/ui")); }},
        Case{"later_port_wins", {"--port=9000", "--port=9001"}, true, "",
             [](const CommandLineOptions& o) { EXPECT_EQ(o.port, 9001); }},
        Case{"unknown_and_empty_ignored", {"--frobnicate=1", "", "-x", "--console=yes"}, true, "",
             [](const CommandLineOptions& o) { EXPECT_TRUE(o.file.empty()); }},
        Case{"two_files_first_taken", {"show.LumoraNativeConfig", "other.LumoraNativeConfig"}, true, "",
             [](const CommandLineOptions& o) {
                 EXPECT_EQ(o.file, std::filesystem::current_path() / "show.LumoraNativeConfig");
             }},
        Case{"file_resolved_lexically", {"shows/./x/../a.LumoraNativeConfig"}, true, "",
             [](const CommandLineOptions& o) {
                 EXPECT_EQ(o.file, std::filesystem::current_path() / "shows" / "a.LumoraNativeConfig");
             }},
        Case{"absolute_file_kept", {"/shows/a.LumoraNativeConfig"}, true, "",
             [](const CommandLineOptions& o) { EXPECT_EQ(o.file, std::filesystem::path("/shows/a.LumoraNativeConfig")); }}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(CommandLine, HelpPrintsUsageAndStops) {
    for (const char* help : {"--help", "-h", "/?"}) {
        CommandLineOptions options;
        std::ostringstream out, err;
        EXPECT_FALSE(parseCommandLine(options, {"--hidden", help, "--port=1"}, out, err)) << help;
        EXPECT_EQ(err.str(), "");
        EXPECT_EQ(out.str(), usageText(baseDataFolder() / "config.json")) << help;
        EXPECT_FALSE(options.port) << "parsing stops at the help option";
    }
}

TEST(CommandLine, UsageTextLines) {
    const auto text = usageText("/home/u/.local/share/Varnel/LumoraNative/config.json");
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(lines[0], "Varnel Lumora Native 26.11.4");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "Usage: LumoraNative [options] [<file>.LumoraNativeConfig]");
    EXPECT_EQ(lines[5],
              "  --config=<file>    configuration file (default: /home/u/.local/share/Varnel/LumoraNative/config.json)");
    EXPECT_EQ(lines[6], "  --port=<n>         control server port (default 8091)");
    EXPECT_EQ(lines[16], "  --verbose          debug logging (includes page console output)");
}

TEST(CommandLine, VerboseLowersTheLogThreshold) {
    qn::setLogLevel(qn::LogLevel::info);
    CommandLineOptions options;
    std::ostringstream out, err;
    ASSERT_TRUE(parseCommandLine(options, {"--verbose"}, out, err));
    const std::string line = "verbose line for the command-line test";
    qn::logDebug("{}", line);
    const auto entries = qn::recentLogEntries(5);
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const qn::LogEntry& e) { return e.message == line; }));
    qn::setLogLevel(qn::LogLevel::info);
}

} // namespace
} // namespace lumoranative
