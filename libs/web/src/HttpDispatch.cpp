#include <exception>

#include "HttpRange.h"
#include "HttpServerState.h"
#include "qn/web/Log.h"

namespace qn::web {

void HttpServer::route(std::string method, std::string pattern, Handler handler) {
    state_->routes.push_back(Route{std::move(method), splitPath(pattern), std::move(handler)});
}

void HttpServer::setFallback(Fallback fallback) { state_->fallback = std::move(fallback); }

void HttpServer::setAdmission(Admission admission) {
    state_->admission = std::make_unique<detail::AdmissionRule>(std::move(admission), net::machineNames);
}

void HttpServer::setLimits(const Limits& limits) { state_->limits = limits; }

const std::vector<HttpServer::Route>& HttpServer::routes() const { return state_->routes; }

std::string HttpServer::State::corsHeaders(const HttpRequest& request, bool privateAnswer) const {
    return admission->corsHeaders(request, port, privateAnswer);
}

HttpResponse HttpServer::State::answer(HttpRequest& request) const {
    if (!admission->hostAdmitted(request))
        return HttpResponse::error(421, "this server answers only to its own host names (see allowedHosts)");
    if (!admission->mayChange(request, port))
        return HttpResponse::error(403, "a page of another origin may not change anything here (see allowedOrigins)");
    return dispatch(request);
}

HttpResponse HttpServer::State::serveFallback(const HttpRequest& request, HttpResponse response) const {
    return detail::applyByteRange(request.header("range"), std::move(response));
}

HttpResponse HttpServer::State::dispatch(HttpRequest& request) const {
    if (request.method == "OPTIONS") {
        HttpResponse preflight = HttpResponse::noContent();
        preflight.headers = {{"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
                             {"Access-Control-Allow-Headers", "Content-Type"},
                             {"Access-Control-Max-Age", "86400"}};
        return preflight;
    }
    // The fallback and the range step run inside the same guard as the
    // handlers: an exception must not end the connection thread, and with
    // it the process.
    std::string failure;
    try {
        const std::vector<std::string> segments = splitPath(request.path);
        bool pathMatched = false;
        for (const Route& route : routes) {
            if (route.segments.size() != segments.size()) continue;
            std::map<std::string, std::string> captures;
            bool matches = true;
            for (std::size_t i = 0; i < segments.size() && matches; ++i) {
                const std::string& pattern = route.segments[i];
                if (!pattern.empty() && pattern[0] == ':')
                    captures[pattern.substr(1)] = segments[i];
                else
                    matches = pattern == segments[i];
            }
            if (!matches) continue;
            if (route.method != request.method) {
                pathMatched = true;
                continue;
            }
            request.params = std::move(captures);
            return route.handler(request);
        }
        if (pathMatched) return HttpResponse::error(405, "method not allowed");
        if (request.method == "GET" && fallback) {
            if (std::optional<HttpResponse> answer = fallback(request))
                return serveFallback(request, std::move(*answer));
        }
        return HttpResponse::error(404, "not found");
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    logError("HTTP {} {} failed: {}", request.method, request.path, failure);
    return HttpResponse::error(500, failure);
}

} // namespace qn::web
