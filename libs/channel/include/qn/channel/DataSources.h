#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "qn/web/Json.h"

namespace qn::channel {

// The application's data sources as the client-program server sees them:
// current values and a subscription to changes. No source types yet.
class DataSources {
public:
    using Subscriber = std::function<void(const qn::web::Json&)>;

    // All current values: an object of source name -> value object.
    qn::web::Json values() const;
    int subscribe(Subscriber callback);
    void unsubscribe(int id);

    // Hands subscribers an object of changed names (null: removed).
    void notify(const qn::web::Json& changes);

private:
    mutable std::mutex lock_;
    qn::web::Json lastValues_ = qn::web::Json::object();
    std::mutex subscribersLock_;
    std::map<int, Subscriber> subscribers_;
    int nextId_ = 1;
};

} // namespace qn::channel
