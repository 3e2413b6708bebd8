#include "lumoranative/SettingsFiles.h"

#include "lumoranative/ConfigurationDocument.h"
#include "lumoranative/JsonFiles.h"
#include "lumoranative/TextConversion.h"

#include <qn/web/Log.h>

#include <system_error>

namespace lumoranative {

namespace fs = std::filesystem;

SettingsFiles::SettingsFiles(fs::path configPath, std::unique_ptr<SecretStore> keys,
                             std::unique_ptr<SecretStore> sourceKeyStore)
    : configPath_(std::move(configPath)),
      keys_(std::move(keys)),
      sourceKeys_(std::make_unique<SourceKeys>(sourceKeyStore ? std::move(sourceKeyStore)
                                                              : makeSourceKeyStore(configPath_))) {}

LoadedSettings SettingsFiles::load() {
    LoadedSettings loaded;
    const auto path = pathUtf8(configPath_);
    if (auto config = readAppConfig(configPath_)) {
        loaded.config = std::move(*config);
        qn::logInfo("Loaded the configuration from {}", path);
    } else {
        std::error_code ec;
        const bool exists = fs::exists(fs::symlink_status(configPath_, ec));
        loaded.firstStart = !exists;
        if (exists) {
            // Whatever was there may still be worth something to the user.
            if (auto kept = keepInvalidFile(configPath_))
                qn::logWarn("Kept the unreadable {} as {}", path, pathUtf8(*kept));
            else
                qn::logError("Could not keep the unreadable {}; it is replaced by the defaults", path);
        }
        qn::logInfo("No config at {}, created the default one", path);
        loaded.config = AppConfig{};
        loaded.config.configurationFile = pathUtf8(defaultConfigurationPath(configPath_));
        if (!writeAppConfig(configPath_, loaded.config)) qn::logError("Could not save {}", path);
    }

    sourceKeys_->openAll(loaded.config.sources);

    if (loaded.config.ai.apiKey.empty()) {
        // The usual case: the key lives in protected storage only.
        storedKey_ = keys_ ? keys_->load() : std::nullopt;
        if (!storedKey_) storedKey_ = std::string();
        loaded.config.ai.apiKey = *storedKey_;
    } else {
        // An older file held the key in clear: the next save moves it.
        storedKey_.reset();
    }

    if (lumoraFolder(loaded.config.channel).empty())
        setLumoraFolder(loaded.config.channel, pathUtf8(configPath_.parent_path() / "Lumora Layouts"));
    return loaded;
}

bool SettingsFiles::saveKey(const std::string& key) {
    if (storedKey_ && *storedKey_ == key) return true;
    if (!keys_) return false;
    const bool ok = key.empty() ? keys_->erase() : keys_->store(key);
    if (ok)
        storedKey_ = key;
    else
        qn::logError("Could not keep the AI key in protected storage");
    return ok;
}

bool SettingsFiles::saveDocument(const AppConfig& copy) {
    if (copy.configurationFile.empty()) return true;
    const auto documentPath = utf8Path(copy.configurationFile);
    const auto document = configurationDocument(copy.channel, copy.sources, copy.graphics);
    const auto text = makePathsRelative(document, documentPath.parent_path()).dump(2) + "\n";
    if (text == lastDocumentText_) return true;
    if (!writeFileAtomically(documentPath, text)) {
        qn::logError("Could not save the configuration {}", copy.configurationFile);
        return false;
    }
    lastDocumentText_ = text;
    return true;
}

bool SettingsFiles::save(const AppConfig& copy) {
    // The key first: config.json no longer carries it once rewritten.
    bool ok = saveKey(copy.ai.apiKey);
    // Files carry the data sources' keys protected only.
    AppConfig stored = copy;
    sourceKeys_->protectAll(stored.sources);
    if (!writeAppConfig(configPath_, stored)) {
        qn::logError("Could not save {}", pathUtf8(configPath_));
        ok = false;
    }
    ok = saveDocument(stored) && ok;
    return ok;
}

void applyCommandLineOverrides(AppConfig& config, const CommandLineOptions& options) {
    if (options.port) config.port = *options.port;
    if (options.bindAddress) config.bindAddress = *options.bindAddress;
    if (options.gpu) config.gpu = *options.gpu;
}

} // namespace lumoranative
