#pragma once

#include "lumoranative/AppConfig.h"
#include "lumoranative/CommandLine.h"
#include "lumoranative/SecretStore.h"
#include "lumoranative/SourceKeys.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace lumoranative {

struct LoadedSettings {
    AppConfig config;
    bool firstStart = false; // nothing was at the settings path
};

// config.json, the AI key beside it in protected storage, and the
// configuration document in use, as the application loads and saves them.
// Not locked: the application serialises load and save (configMutex).
class SettingsFiles {
public:
    // `sourceKeyStore` keeps the key that protects the data sources' keys;
    // none: the usual store beside the settings file.
    SettingsFiles(std::filesystem::path configPath, std::unique_ptr<SecretStore> keys,
                  std::unique_ptr<SecretStore> sourceKeyStore = nullptr);

    const std::filesystem::path& configPath() const { return configPath_; }

    // Reads config.json. A missing, unreadable or invalid file gives the
    // defaults with the default document in use, written at once; an
    // unreadable or invalid one is first kept under a time-stamped name. An
    // empty layouts folder becomes "Lumora Layouts" beside config.json.
    LoadedSettings load();

    // Writes config.json from the copy (every time), the AI key when it
    // changed, and the document in use when its text changed. False when a
    // file could not be written (each failure is logged).
    bool save(const AppConfig& copy);

    // After a switch of document: the next save writes it anew.
    void forgetDocumentText() { lastDocumentText_.clear(); }
    const std::string& lastDocumentText() const { return lastDocumentText_; }
    SourceKeys& sourceKeys() { return *sourceKeys_; }

private:
    bool saveKey(const std::string& key);
    bool saveDocument(const AppConfig& copy);

    std::filesystem::path configPath_;
    std::unique_ptr<SecretStore> keys_;
    std::unique_ptr<SourceKeys> sourceKeys_;
    std::optional<std::string> storedKey_; // none: unknown, store at the next save
    std::string lastDocumentText_;
};

// The run's command-line choices replace the loaded ones (and so reach the
// file with the next save).
void applyCommandLineOverrides(AppConfig& config, const CommandLineOptions& options);

} // namespace lumoranative
