#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qn/web/Json.h"

namespace qn::web {

// One parsed request, filled by a connection thread and handed to handlers.
struct HttpRequest {
    std::string method;                         // as sent; matching is case-sensitive
    std::string path;                           // percent-decoded, "+" kept
    std::string query;                          // raw text after the first "?"
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::map<std::string, std::string> params;  // from ":name" route segments
    std::string remoteAddress;                  // dotted IPv4

    std::string header(std::string_view name) const;
    std::string param(std::string_view name) const;
    std::string queryParam(std::string_view name) const;
    // A blank body gives an empty object; anything else goes to Json::parse.
    std::optional<Json> jsonBody(std::string* error = nullptr) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json; charset=utf-8"; // empty: no header
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;     // written in order

    static HttpResponse json(const Json& value, int status);
    static HttpResponse error(int status, std::string_view message);
    static HttpResponse noContent();
};

// The pieces between "/" characters; empty pieces are dropped.
std::vector<std::string> splitPath(std::string_view path);
std::string percentDecode(std::string_view text, bool plusAsSpace);
std::string_view httpStatusText(int status);

} // namespace qn::web
