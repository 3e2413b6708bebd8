/*
 * Checks how data source settings are read from JSON and written back. The helpers parse a JSON
 * text and pass it to parseDataSourceConfig over a default configuration, expecting either an
 * error or a result. The tests cover the exact error texts, values that are corrected instead of
 * refused, the rules for a whole list, and the written form for each source type, which must read
 * back unchanged.
 */
#include <gtest/gtest.h>

#include <qn/channel/DataSourceConfig.h>

namespace qn::channel {
namespace {

using qn::web::Json;

// The text must be valid JSON, as the result is dereferenced without a check. Errors under test
// are therefore in the settings, never in the JSON syntax.
Json parsed(const std::string& text) { return *Json::parse(text); }

// Expects the settings to be refused and returns the message. If they are accepted, the test is
// marked as failed with the source text, and the caller's comparison still runs.
std::string errorOf(const std::string& text) {
    std::string error;
    EXPECT_FALSE(parseDataSourceConfig(parsed(text), DataSourceConfig{}, &error)) << text;
    return error;
}

// Expects the settings to be accepted. On a refusal it reports the parser's message and returns a
// default configuration, so the caller's further checks run instead of reading an empty optional.
DataSourceConfig good(const std::string& text) {
    std::string error;
    auto c = parseDataSourceConfig(parsed(text), DataSourceConfig{}, &error);
    EXPECT_TRUE(c) << text << ": " << error;
    return c.value_or(DataSourceConfig{});
}

// Messages are compared in full, so a change of wording in the parser needs the same change here.
// They name the source, and the query too where the error lies inside one.
TEST(DataSourceConfig, Messages) {
    struct Case {
        const char* source;
        const char* message;
    };
    // Most rows give no type and so are file sources, yet their port, raceResult and zeitScore
    // sections are checked all the same: a baud rate of 49 is refused even though no port would be
    // opened. Names of types are case-sensitive, as "File" shows. In the raw strings \t is a JSON
    // escape, so the second row's name consists of blanks only and counts as missing.
    const Case cases[] = {
        {R"(5)", "a source must be an object"},
        {R"({"name":"  \t"})", "a source needs a name"},
        {R"({"type":"file"})", "a source needs a name"},
        {R"({"name":"a.b"})", "source 'a.b': the name is part of the binding path (Sources.a.b), it can't have . [ ] { }"},
        {R"({"name":"A","type":"File"})", "source 'A': type must be file, http, port, raceresult or zeitscore"},
        {R"({"name":"A","format":"csv"})", "source 'A': format must be xml or json"},
        {R"({"name":"A","url":"ftp://x"})", "source 'A': the URL must start with http:// or https://"},
        {R"({"name":"A","port":{"layer":"usb"}})", "source 'A': the port must be serial, tcpClient, tcpServer or udpReceiver"},
        {R"({"name":"A","port":{"baudrate":49}})", "source 'A': invalid baud rate"},
        {R"({"name":"A","port":{"parity":"x"}})", "source 'A': invalid parity, stop bits or handshake"},
        {R"({"name":"A","port":{"port":0}})", "source 'A': the port number must be 1..65535"},
        {R"({"name":"A","port":{"lineEnd":[]}})", "source 'A': lines need a line end"},
        {R"({"name":"A","port":{"lineEnd":[13,256]}})", "source 'A': the line end is a list of bytes (0..255)"},
        {R"({"name":"A","port":{"format":"xml"}})", "source 'A': the lines are \"text\" or \"json\""},
        {R"({"name":"A","mappings":[{"offset":1}]})", "source 'A': every mapping needs a name"},
        {R"({"name":"A","raceResult":{"port":70000}})", "source 'A': the port of the RACE RESULT server must be 1..65535"},
        {R"({"name":"A","raceResult":{"queries":[{"name":"a b"}]}})",
         "source 'A': every query needs a name without . [ ] { } or spaces (Sources.A.Value.<name>)"},
        {R"({"name":"A","raceResult":{"queries":[{"name":"q"},{"name":"q"}]}})", "source 'A': two queries are named 'q'"},
        {R"({"name":"A","raceResult":{"queries":[{"name":"q","kind":"x"}]}})",
         "source 'A', query 'q': kind must be data, count, list, contests, settings or get"},
        {R"({"name":"A","raceResult":{"queries":[{"name":"q","fields":[{"name":"a.b","expression":"x"}]}]}})",
         "source 'A', query 'q': the name 'a.b' of a field can't have . [ ] { } or spaces"},
        {R"({"name":"A","zeitScore":{"server":"localhost"}})", "source 'A': the Scory server is an address with http:// or https://"},
        {R"({"name":"A","zeitScore":{"language":"fr"}})", "source 'A': the language is de, en or none"},
        {R"({"name":"A","zeitScore":{"queries":[{"name":"q","kind":"data"}]}})",
         "source 'A', query 'q': kind must be list, desk, event, athletes or get"},
        {R"({"name":"A","type":"port"})", "source 'A': choose the serial port"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.source), c.message) << c.source;
}

// Covers what the parser corrects silently. Numbers out of range move to the nearest limit, blanks
// around texts go, and list entries that can't be used are left out, all without an error.
TEST(DataSourceConfig, DefaultsClampsAndTrims) {
    const auto plain = good(R"({"name":" \tScores\t "})");
    EXPECT_EQ(plain.name, "Scores");
    EXPECT_EQ(plain.type, "file");
    EXPECT_EQ(plain.format, "xml");
    EXPECT_TRUE(plain.enabled);
    // The interval is held between 0.1 and 86400 seconds, so 0 becomes 0.1 and 100000 becomes one
    // day.
    EXPECT_EQ(good(R"({"name":"A","interval":0})").intervalSeconds, 0.1);
    EXPECT_EQ(good(R"({"name":"A","interval":100000})").intervalSeconds, 86400.0);
    EXPECT_EQ(good(R"({"name":"A","interval":"7"})").intervalSeconds, 5.0); // wrong kind keeps the base
    // Both the outer blanks and the quotes around the path are removed, as in a path pasted with
    // its quotes.
    EXPECT_EQ(good(R"({"name":"A","filename":"  \"/d/x.json\"  "})").filename, "/d/x.json");
    // Each number lies outside its range: 9 data bits become 8, a hold of 5000 becomes 3600 and a
    // minHold of 0 becomes 0.1. The line end is taken as given, in order.
    const auto port = good(R"({"name":"A","port":{"dataBits":9,"hold":5000,"minHold":0,"lineEnd":[13,10]}})");
    EXPECT_EQ(port.port.dataBits, 8);
    EXPECT_EQ(port.port.holdSeconds, 3600.0);
    EXPECT_EQ(port.port.minHoldSeconds, 0.1);
    EXPECT_EQ(port.port.lineEnd, (std::vector<std::uint8_t>{13, 10}));
    // No port is chosen here, which the last row of Messages refuses. A disabled source is
    // accepted without one, so unfinished settings can be stored.
    EXPECT_EQ(good(R"({"name":"A","type":"port","enabled":false})").type, "port");
    // The server loses its leading blank and both trailing slashes, the limit of 200000 drops to
    // 100000 and the negative list number becomes 0.
    const auto zs = good(R"({"name":"A","zeitScore":{"server":" http://h:1//","queries":[{"name":"q","limit":200000,"list":-3}]}})");
    EXPECT_EQ(zs.zeitScore.server, "http://h:1");
    EXPECT_EQ(zs.zeitScore.queries.at(0).limit, 100000);
    EXPECT_EQ(zs.zeitScore.queries.at(0).list, 0);
    // The empty text and the number 3 are left out of refreshOn. A field given as plain text
    // becomes its expression, and a field with an empty expression is dropped, so one of the two
    // remains.
    const auto rr = good(R"({"name":"A","raceResult":{"refreshOn":["B","",3],"queries":[{"name":"q","fields":["[Bib]",{"name":"x","expression":""}]}]}})");
    EXPECT_EQ(rr.raceResult.refreshOn, (std::vector<std::string>{"B"}));
    ASSERT_EQ(rr.raceResult.queries.at(0).fields.size(), 1u);
    EXPECT_EQ(rr.raceResult.queries.at(0).fields[0].expression, "[Bib]");
}

// A list is refused as a whole: one bad entry, or two sources of the same name even with different
// types, gives no result. Names differ by case, so A and a can stand side by side.
TEST(DataSourceConfig, Lists) {
    std::string error;
    EXPECT_FALSE(parseDataSourceConfigs(parsed(R"({"name":"A"})"), &error));
    EXPECT_EQ(error, "the sources must be a list");
    EXPECT_FALSE(parseDataSourceConfigs(parsed(R"([{"name":"A"},{"name":"A","type":"http"}])"), &error));
    EXPECT_EQ(error, "there are two sources named 'A'");
    EXPECT_FALSE(parseDataSourceConfigs(parsed(R"([{"name":"A"},{"name":"B","format":"x"}])"), &error));
    EXPECT_EQ(error, "source 'B': format must be xml or json");
    const auto both = parseDataSourceConfigs(parsed(R"([{"name":"A"},{"name":"a"}])"), &error);
    // Ends the test here on a refusal, since the next line dereferences the result.
    ASSERT_TRUE(both);
    EXPECT_EQ(both->size(), 2u);
}

// Only the members that matter to the source's type are written: the file source loses its url,
// the http source its filename. Settings of another type are thus gone after saving and loading.
TEST(DataSourceConfig, JsonFormByType) {
    struct Case {
        const char* source;
        const char* written;
    };
    // Query members depend on the kind in the same way: a desk query has just name and kind, a
    // list query also its list and filters. A query without a kind is written as data for
    // raceresult and as list for zeitscore. The port row is disabled because it names no port;
    // enabled, it would be refused both here and when read back.
    const Case cases[] = {
        {R"({"name":"F","url":"http://x","filename":"/a.json","format":"json"})",
         R"({"name":"F","type":"file","enabled":true,"filename":"/a.json","format":"json"})"},
        {R"({"name":"H","type":"http","url":"http://x","interval":2,"filename":"/a"})",
         R"({"name":"H","type":"http","enabled":true,"url":"http://x","interval":2.0})"},
        {R"({"name":"P","type":"port","enabled":false,"mappings":[{"name":"m","offset":2,"length":3,"trim":true}]})",
         R"({"name":"P","type":"port","enabled":false,"port":{"layer":"serial","portName":"","baudrate":9600,"dataBits":8,"parity":"none","stopBits":"one","handshake":"none","host":"localhost","port":4001,"fromHost":"","lineEnd":[13],"lineEndOnPacket":false,"encoding":"utf8","format":"text","hold":0.0,"minHold":1.0},"mappings":[{"name":"m","offset":2,"length":3,"trim":true}]})"},
        {R"({"name":"R","type":"raceresult","raceResult":{"apiKey":"k","queries":[{"name":"d","fields":["[Bib]"]},{"name":"l","kind":"list","list":"L"},{"name":"s","kind":"settings","names":["a"]},{"name":"g","kind":"get","path":"p"}]}})",
         R"({"name":"R","type":"raceresult","enabled":true,"interval":5.0,"raceResult":{"online":true,"host":"localhost","port":80,"eventId":"","apiKey":"k","queries":[{"name":"d","kind":"data","fields":[{"name":"","expression":"[Bib]"}],"sort":[],"reverse":false,"limit":0,"filter":"","contest":0},{"name":"l","kind":"list","filter":"","contest":0,"list":"L","selector":""},{"name":"s","kind":"settings","names":["a"]},{"name":"g","kind":"get","path":"p"}],"refreshOn":[]}})"},
        {R"({"name":"Z","type":"zeitscore","zeitScore":{"queries":[{"name":"l"},{"name":"a","kind":"athletes","search":"x"},{"name":"d","kind":"desk"}]}})",
         R"({"name":"Z","type":"zeitscore","enabled":true,"interval":5.0,"zeitScore":{"server":"http://localhost:5080","eventId":"","language":"","queries":[{"name":"l","kind":"list","list":0,"competition":0,"heat":"","limit":0},{"name":"a","kind":"athletes","limit":0,"search":"x"},{"name":"d","kind":"desk"}],"refreshOn":[]}})"},
    };
    for (const auto& c : cases) {
        const auto config = good(c.source);
        const Json written = dataSourceConfigToJson(config);
        EXPECT_EQ(written, parsed(c.written)) << written.dump();
        // What is written reads back to the same form.
        std::string error;
        const auto again = parseDataSourceConfig(written, DataSourceConfig{}, &error);
        ASSERT_TRUE(again) << error;
        // Writing the result a second time must change nothing, so defaults filled in by the first
        // pass are stable.
        EXPECT_EQ(dataSourceConfigToJson(*again), written);
    }
}

} // namespace
} // namespace qn::channel
