#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace lumoranative {

// Per-user protected storage for one secret (the AI key).
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // None when nothing is stored or the store cannot be read.
    virtual std::optional<std::string> load() = 0;
    virtual bool store(const std::string& secret) = 0;
    virtual bool erase() = 0;
};

// A file that only the user can read and write (0600).
std::unique_ptr<SecretStore> makeFileSecretStore(std::filesystem::path file);

// The session's Secret Service (the user's keyring), the item told apart by
// the settings file's path. Null when the session has no bus.
std::unique_ptr<SecretStore> makeSecretServiceStore(std::string settingsPath);

// The AI key of a settings file: the Secret Service where the session has
// one, else the file "<settings file name>.ai-key" beside the settings file.
std::unique_ptr<SecretStore> makeAiKeyStore(const std::filesystem::path& configPath);

// The key that protects the data sources' stored keys, kept the same way
// (Secret Service, else "<settings file name>.source-key").
std::unique_ptr<SecretStore> makeSourceKeyServiceStore(std::string settingsPath);
std::unique_ptr<SecretStore> makeSourceKeyStore(const std::filesystem::path& configPath);

} // namespace lumoranative
