#include "lumoranative/SecretStore.h"

#include <libsecret/secret.h>

#include <cstdlib>

namespace lumoranative {
namespace {

const SecretSchema* aiKeySchema() {
    static const SecretSchema schema = {
        "com.varnel.LumoraNative.AiKey",
        SECRET_SCHEMA_NONE,
        {{"settings", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

const SecretSchema* sourceKeySchema() {
    static const SecretSchema schema = {
        "com.varnel.LumoraNative.SourceKey",
        SECRET_SCHEMA_NONE,
        {{"settings", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

class SecretServiceStore final : public SecretStore {
public:
    SecretServiceStore(std::string settingsPath, const SecretSchema* schema, const char* label)
        : settings_(std::move(settingsPath)), schema_(schema), label_(label) {}

    std::optional<std::string> load() override {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(schema_, nullptr, &error, "settings", settings_.c_str(),
                                                    nullptr);
        g_clear_error(&error);
        if (!secret) return std::nullopt;
        std::string text(secret);
        secret_password_free(secret);
        if (text.empty()) return std::nullopt;
        return text;
    }

    bool store(const std::string& secret) override {
        GError* error = nullptr;
        const gboolean ok = secret_password_store_sync(schema_, SECRET_COLLECTION_DEFAULT, label_, secret.c_str(), nullptr,
                                                       &error, "settings", settings_.c_str(), nullptr);
        g_clear_error(&error);
        return ok;
    }

    bool erase() override {
        GError* error = nullptr;
        secret_password_clear_sync(schema_, nullptr, &error, "settings", settings_.c_str(), nullptr);
        const bool ok = error == nullptr;
        g_clear_error(&error);
        return ok;
    }

private:
    std::string settings_;
    const SecretSchema* schema_;
    const char* label_;
};

bool hasSessionBus() {
    // Without a session bus address, GLib would try to launch a bus of its own.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address && *address;
}

} // namespace

std::unique_ptr<SecretStore> makeSecretServiceStore(std::string settingsPath) {
    if (!hasSessionBus()) return nullptr;
    return std::make_unique<SecretServiceStore>(std::move(settingsPath), aiKeySchema(), "Varnel Lumora Native AI key");
}

std::unique_ptr<SecretStore> makeSourceKeyServiceStore(std::string settingsPath) {
    if (!hasSessionBus()) return nullptr;
    return std::make_unique<SecretServiceStore>(std::move(settingsPath), sourceKeySchema(),
                                                "Varnel Lumora Native data-source key");
}

} // namespace lumoranative
