/*
 * Makes and starts one data source from its settings and keeps what it hands out, so that a test
 * can poll for a value or a status. The source's callbacks append to two lists under one mutex,
 * and the readers copy a list under the same mutex and search the copy. Neither list is cleared,
 * so a wait also matches what arrived before it was called.
 */
#pragma once

#include <qn/channel/DataSourceType.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "DataSourceTestSupport.h"

namespace qn::channel::test {

// One source of a type, made from its row in the table, with what it hands out.
class Running {
public:
    explicit Running(const std::string& settings) {
        std::string error;
        source = findDataSourceType(sourceConfig(settings).type)
                     ->make(
                         sourceConfig(settings),
                         [this](Json value) {
                             std::lock_guard l(mutex);
                             values.push_back(std::move(value));
                         },
                         [this](std::string state, std::string message) {
                             std::lock_guard l(mutex);
                             statuses.emplace_back(std::move(state), std::move(message));
                         },
                         &error);
        // A source that could not be made is null. The checks here and in stop() let that pass,
        // and the waits then run to their timeout.
        if (source) source->start();
    }
    // Stopping in the body matters: members are destroyed in reverse order, so the lists and the
    // mutex that the callbacks use go before the source does.
    ~Running() { stop(); }
    void stop() {
        if (source) source->stop();
    }
    std::vector<Json> valuesNow() {
        std::lock_guard l(mutex);
        return values;
    }
    std::vector<std::pair<std::string, std::string>> statusesNow() {
        std::lock_guard l(mutex);
        return statuses;
    }
    bool waitStatus(const std::string& state, const std::string& message, int timeoutMs = 5000) {
        return waitFor(
            [&] {
                for (const auto& s : statusesNow())
                    if (s.first == state && s.second == message) return true;
                return false;
            },
            timeoutMs);
    }
    // The first value from index `from` on that matches.
    template <typename Pred>
    std::optional<Json> waitValue(Pred pred, std::size_t from = 0, int timeoutMs = 5000) {
        std::optional<Json> found;
        waitFor(
            [&] {
                // Each poll searches a fresh copy from `from` again, so pred may see a value many
                // times, and it runs without the mutex held.
                const auto all = valuesNow();
                for (std::size_t i = from; i < all.size(); ++i)
                    if (pred(all[i])) {
                        found = all[i];
                        return true;
                    }
                return false;
            },
            timeoutMs);
        return found;
    }

    std::unique_ptr<DataSources::Source> source;

private:
    std::mutex mutex;
    std::vector<Json> values;
    std::vector<std::pair<std::string, std::string>> statuses;
};

} // namespace qn::channel::test
