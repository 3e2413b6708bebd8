#pragma once

#include <functional>
#include <memory>

namespace qn::web {
class HttpServer;
}

namespace qn::channel {

class DataSources;

// The control server's "/api/sources" routes; `save` runs after a list was
// applied. Registered before the server listens.
void registerDataSourceRoutes(qn::web::HttpServer& server, std::shared_ptr<DataSources> sources,
                              std::function<void()> save);

} // namespace qn::channel
