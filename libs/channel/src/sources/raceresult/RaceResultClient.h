#pragma once

#include <qn/channel/DataSourceConfig.h>
#include <qn/channel/HttpCall.h>
#include <qn/web/Json.h>

#include <chrono>
#include <optional>
#include <string>

namespace qn::channel {

// The base address of RACE RESULT's online event API (a build setting).
std::string raceResultOnlineBaseUrl();
// The one-digit access parameter "pw" local RACE RESULT servers expect; the
// build gives its default.
char raceResultLocalPassword();
void setRaceResultLocalPassword(char digit);

// Requests of one source run or one editor operation to RACE RESULT: URLs,
// the online login with its renewal, error answers as short texts.
class RaceResultClient {
public:
    RaceResultClient(DataSourceConfig::RaceResult settings, HttpWait wait,
                     std::string onlineBaseUrl = raceResultOnlineBaseUrl());

    std::string checkSettings() const;
    std::string baseUrl() const;
    std::string describe() const;
    bool login(std::string* error);
    std::optional<std::string> call(const std::string& path, std::string* error, const std::string& method = "GET",
                                    const std::string& body = {}, const std::string& contentType = {});
    std::optional<qn::web::Json> callJson(const std::string& path, std::string* error,
                                          const std::string& method = "GET", const std::string& body = {},
                                          const std::string& contentType = {});

private:
    DataSourceConfig::RaceResult settings;
    HttpWait wait;
    std::string onlineBase;
    std::string token;
    std::string tokenType = "Bearer";
    std::chrono::steady_clock::time_point loggedInAt{};
};

std::optional<qn::web::Json> runRaceResultQuery(RaceResultClient& client,
                                                const DataSourceConfig::RaceResult::Query& query, std::string* error);
std::string answerErrorText(std::string_view body);
std::string dataFieldName(std::string_view expression, std::size_t index);
std::string contestFilter(const std::string& filter, std::int64_t contest);
std::string startTimeText(const qn::web::Json& value);

} // namespace qn::channel
