// The data sources' RACE RESULT keys in config.json and documents: protected
// in every written file, plain again when read by the same user.
#include "TestSupport.h"

#include "lumoranative/SettingsFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace lumoranative::test {
namespace {

namespace fs = std::filesystem;
using qn::web::Json;

constexpr const char* secret = "rr-secret-0815";

DataSourceConfig raceResult(const std::string& key) {
    std::string error;
    Json source{{"name", "RR"}, {"type", "raceresult"}, {"raceResult", Json{{"apiKey", key}, {"eventId", "7"}}}};
    return *parseDataSourceConfig(source, DataSourceConfig{}, &error);
}

class SourceKeysTest : public ::testing::Test {
protected:
    SettingsFiles files(const fs::path& sealKeyFile) {
        return SettingsFiles(config, makeFileSecretStore(folder.path() / "ai-key"), makeFileSecretStore(sealKeyFile));
    }
    AppConfig withKey(const std::string& key) {
        AppConfig c;
        c.configurationFile = (folder.path() / "show.LumoraNativeConfig").string();
        c.sources.push_back(raceResult(key));
        return c;
    }
    TempFolder folder;
    fs::path config = folder.path() / "config.json";
    fs::path keyFile = folder.path() / "config.json.source-key";
};

TEST_F(SourceKeysTest, WrittenProtectedAndReadPlain) {
    LogMark mark;
    auto writer = files(keyFile);
    ASSERT_TRUE(writer.save(withKey(secret)));
    const std::string configText = readText(config);
    const std::string documentText = readText(folder.path() / "show.LumoraNativeConfig");
    for (const auto& text : {configText, documentText}) {
        EXPECT_EQ(text.find(secret), std::string::npos);
        EXPECT_NE(text.find("lumora-protected:v1:"), std::string::npos);
    }
    struct stat st {};
    ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Saved again unchanged: the same text.
    ASSERT_TRUE(writer.save(withKey(secret)));
    EXPECT_EQ(readText(config), configText);

    auto reader = files(keyFile);
    const auto loaded = reader.load();
    ASSERT_EQ(loaded.config.sources.size(), 1u);
    EXPECT_EQ(loaded.config.sources[0].raceResult.apiKey, secret);
    for (const auto& e : mark.since()) EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
}

TEST_F(SourceKeysTest, PlainKeysOfOlderFilesAreRead) {
    Json file = Json::object();
    file["sources"] = Json(Json::Array{dataSourceConfigToJson(raceResult(secret))});
    writeText(config, file.dump());
    auto settings = files(keyFile);
    auto loaded = settings.load();
    ASSERT_EQ(loaded.config.sources.size(), 1u);
    EXPECT_EQ(loaded.config.sources[0].raceResult.apiKey, secret);
    ASSERT_TRUE(settings.save(loaded.config));
    EXPECT_EQ(readText(config).find(secret), std::string::npos);
}

TEST_F(SourceKeysTest, KeyOfAnotherUserReadsEmpty) {
    ASSERT_TRUE(files(keyFile).save(withKey(secret)));
    LogMark mark;
    auto stranger = files(folder.path() / "other.source-key");
    const auto loaded = stranger.load();
    ASSERT_EQ(loaded.config.sources.size(), 1u);
    EXPECT_EQ(loaded.config.sources[0].raceResult.apiKey, "");
    EXPECT_TRUE(mark.has(qn::LogLevel::warn, "Source RR: its stored RACE RESULT key can't be opened by this user; type it again"));
    // A tampered text does not open either.
    std::string text = readText(config);
    const auto at = text.find("lumora-protected:v1:") + 24;
    text[at] = text[at] == 'A' ? 'B' : 'A';
    writeText(config, text);
    EXPECT_EQ(files(keyFile).load().config.sources.at(0).raceResult.apiKey, "");
}

} // namespace
} // namespace lumoranative::test
