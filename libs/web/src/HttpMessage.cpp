#include "qn/web/HttpMessage.h"

#include "qn/web/Text.h"

namespace qn::web {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string HttpRequest::header(std::string_view name) const {
    auto it = headers.find(toLower(std::string(name)));
    return it == headers.end() ? std::string() : it->second;
}

std::string HttpRequest::param(std::string_view name) const {
    auto it = params.find(std::string(name));
    return it == params.end() ? std::string() : it->second;
}

std::string HttpRequest::queryParam(std::string_view name) const {
    std::string_view rest = query;
    while (true) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (percentDecode(pair.substr(0, eq), true) == name)
            return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
        if (amp == std::string_view::npos) return {};
        rest.remove_prefix(amp + 1);
    }
}

std::optional<Json> HttpRequest::jsonBody(std::string* error) const {
    if (body.find_first_not_of(" \t\r") == std::string::npos) return Json::object();
    return Json::parse(body, error);
}

HttpResponse HttpResponse::json(const Json& value, int status) {
    HttpResponse response;
    response.status = status;
    response.body = value.dump(-1);
    return response;
}

HttpResponse HttpResponse::error(int status, std::string_view message) {
    HttpResponse response;
    response.status = status;
    response.body = Json{{"error", Json(message)}}.dump(-1);
    return response;
}

HttpResponse HttpResponse::noContent() {
    HttpResponse response;
    response.status = 204;
    response.contentType.clear();
    return response;
}

std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) segments.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return segments;
}

std::string percentDecode(std::string_view text, bool plusAsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plusAsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

std::string_view httpStatusText(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 550: return "Graphic Error";
    default: return "Status";
    }
}

} // namespace qn::web
