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

class SecretServiceStore final : public SecretStore {
public:
    explicit SecretServiceStore(std::string settingsPath) : settings_(std::move(settingsPath)) {}

    std::optional<std::string> load() override {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(aiKeySchema(), nullptr, &error, "settings", settings_.c_str(),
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
        const gboolean ok = secret_password_store_sync(aiKeySchema(), SECRET_COLLECTION_DEFAULT,
                                                       "Varnel Lumora Native AI key", secret.c_str(), nullptr,
                                                       &error, "settings", settings_.c_str(), nullptr);
        g_clear_error(&error);
        return ok;
    }

    bool erase() override {
        GError* error = nullptr;
        secret_password_clear_sync(aiKeySchema(), nullptr, &error, "settings", settings_.c_str(), nullptr);
        const bool ok = error == nullptr;
        g_clear_error(&error);
        return ok;
    }

private:
    std::string settings_;
};

} // namespace

std::unique_ptr<SecretStore> makeSecretServiceStore(std::string settingsPath) {
    // Without a session bus address, GLib would try to launch a bus of its own.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return nullptr;
    return std::make_unique<SecretServiceStore>(std::move(settingsPath));
}

} // namespace lumoranative
