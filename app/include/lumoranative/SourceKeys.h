#pragma once

// The data sources' RACE RESULT keys as files keep them: AES-256-GCM under a
// per-user key held in protected storage, written as a tagged text so that
// plain keys of older files are still read.

#include "lumoranative/SecretStore.h"

#include <qn/channel/DataSourceConfig.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumoranative {

class SourceKeys {
public:
    explicit SourceKeys(std::unique_ptr<SecretStore> store);

    static bool isProtected(const std::string& stored);
    // None when no per-user key can be made or kept.
    std::optional<std::string> protect(const std::string& plain);
    // A plain key passes; none for a protected key this user cannot open.
    std::optional<std::string> open(const std::string& stored);

    // In place, for every RACE RESULT source with a key. A key that cannot be
    // protected is left out (logged); one that cannot be opened reads as empty
    // (logged).
    void protectAll(std::vector<qn::channel::DataSourceConfig>& sources);
    void openAll(std::vector<qn::channel::DataSourceConfig>& sources);

private:
    bool haveKey(bool create);

    std::mutex mutex_;
    std::unique_ptr<SecretStore> store_;
    std::string key_; // 32 bytes once loaded or made
    // The same plain key keeps its text, so unchanged files stay unchanged.
    std::map<std::string, std::string> written_;
};

} // namespace lumoranative
