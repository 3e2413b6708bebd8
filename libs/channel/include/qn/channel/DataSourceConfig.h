#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <qn/web/Json.h>

namespace qn::channel {

// The settings of one data source, as config.json, configuration documents
// and the data-source routes carry them.
struct DataSourceConfig {
    struct Port {
        std::string layer = "serial"; // "serial", "tcpClient", "tcpServer", "udpReceiver"
        std::string portName;
        std::int32_t baudrate = 9600;
        std::int32_t dataBits = 8;
        std::string parity = "none";
        std::string stopBits = "one";
        std::string handshake = "none";
        std::string host = "localhost";
        std::uint16_t port = 4001;
        std::string fromHost;
        std::vector<std::uint8_t> lineEnd{13};
        bool lineEndOnPacket = false;
        std::string encoding = "utf8";
        std::string format = "text";
        double holdSeconds = 0.0;
        double minHoldSeconds = 1.0;
    };
    struct Mapping {
        std::string name;
        std::int32_t offset = 0;
        std::int32_t length = 0;
        bool trim = false;
    };
    struct RaceResult {
        struct Field {
            std::string name;
            std::string expression;
        };
        struct Query {
            std::string name;
            std::string kind = "data";
            std::vector<Field> fields;
            std::string filter;
            std::vector<std::string> sort;
            bool reverse = false;
            std::int32_t limit = 0;
            std::int32_t contest = 0;
            std::string list;
            std::string selector;
            std::vector<std::string> names;
            std::string path;
        };
        bool online = true;
        std::string host = "localhost";
        std::uint16_t port = 80;
        std::string eventId;
        std::string apiKey; // a secret: never logged or answered
        std::vector<Query> queries;
        std::vector<std::string> refreshOn;
    };
    struct ZeitScore {
        struct Query {
            std::string name;
            std::string kind = "list";
            std::int64_t list = 0;
            std::int64_t competition = 0;
            std::string heat;
            std::int32_t limit = 0;
            std::string search;
            std::string path;
        };
        std::string server = "http://localhost:5080";
        std::string eventId;
        std::string language;
        std::vector<Query> queries;
        std::vector<std::string> refreshOn;
    };

    std::string name = "New Source";
    std::string type = "file";
    bool enabled = true;
    std::string filename;
    std::string format = "xml";
    std::string url;
    double intervalSeconds = 5.0;
    Port port;
    std::vector<Mapping> mappings;
    RaceResult raceResult;
    ZeitScore zeitScore;
};

// Reads `value` over a copy of `base`; none and the message on the first fault.
std::optional<DataSourceConfig> parseDataSourceConfig(const qn::web::Json& value, const DataSourceConfig& base,
                                                      std::string* error);
std::optional<std::vector<DataSourceConfig>> parseDataSourceConfigs(const qn::web::Json& value, std::string* error);

// Only the members the source's type uses, in a fixed order.
qn::web::Json dataSourceConfigToJson(const DataSourceConfig& config);
qn::web::Json dataSourceConfigsToJson(const std::vector<DataSourceConfig>& configs);

} // namespace qn::channel
