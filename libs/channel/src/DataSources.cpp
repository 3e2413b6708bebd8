#include "qn/channel/DataSources.h"

namespace qn::channel {

qn::web::Json DataSources::values() const {
    std::lock_guard lock(lock_);
    return lastValues_;
}

int DataSources::subscribe(Subscriber callback) {
    std::lock_guard lock(subscribersLock_);
    const int id = nextId_++;
    subscribers_.emplace(id, std::move(callback));
    return id;
}

void DataSources::unsubscribe(int id) {
    std::lock_guard lock(subscribersLock_);
    subscribers_.erase(id);
}

void DataSources::notify(const qn::web::Json& changes) {
    {
        std::lock_guard lock(lock_);
        for (const auto& [name, value] : changes.members()) {
            if (value.isNull())
                lastValues_.erase(name);
            else
                lastValues_[name] = value;
        }
    }
    std::lock_guard lock(subscribersLock_);
    for (auto& [id, callback] : subscribers_) callback(changes);
}

} // namespace qn::channel
