// Runs on a private session bus (session-bus.sh): a real keyring and a file
// manager of our own on the bus.
#include "lumoranative/DesktopShell.h"
#include "lumoranative/SecretStore.h"
#include "lumoranative/SettingsFiles.h"

#include "TestSupport.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace lumoranative {
namespace {

using test::TempFolder;
namespace fs = std::filesystem;

class SessionBus : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(bus && *bus) << "run through session-bus.sh";
    }
    TempFolder tmp;
};

TEST_F(SessionBus, AiKeyGoesToTheKeyringAndNowhereElse) {
    const auto configPath = tmp.path() / "config.json";
    const std::string key = "sk-ant-keyring-" + std::to_string(::getpid());
    {
        SettingsFiles files(configPath, makeAiKeyStore(configPath));
        auto config = files.load().config;
        config.ai.apiKey = key;
        ASSERT_TRUE(files.save(config));
    }
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
        if (e.is_regular_file()) {
            EXPECT_EQ(test::readText(e.path()).find(key), std::string::npos) << e.path();
        }
    EXPECT_FALSE(fs::exists(configPath.string() + ".ai-key"));

    SettingsFiles again(configPath, makeAiKeyStore(configPath));
    auto config = again.load().config;
    EXPECT_EQ(config.ai.apiKey, key);

    // Another settings file has a key of its own.
    const auto other = tmp.path() / "other" / "config.json";
    EXPECT_FALSE(makeAiKeyStore(other)->load());

    config.ai.apiKey.clear();
    ASSERT_TRUE(again.save(config));
    EXPECT_FALSE(makeAiKeyStore(configPath)->load());
}

TEST_F(SessionBus, KeyFromAFileIsMovedIntoTheKeyring) {
    const auto configPath = tmp.path() / "config.json";
    const auto keyFile = fs::path(configPath.string() + ".ai-key");
    ASSERT_TRUE(makeFileSecretStore(keyFile)->store("sk-from-file"));
    auto store = makeAiKeyStore(configPath);
    EXPECT_EQ(store->load(), std::optional<std::string>("sk-from-file"));
    ASSERT_TRUE(store->store("sk-from-file"));
    EXPECT_FALSE(fs::exists(keyFile));
    EXPECT_EQ(makeAiKeyStore(configPath)->load(), std::optional<std::string>("sk-from-file"));
    ASSERT_TRUE(store->erase());
}

// org.freedesktop.FileManager1 as a file manager offers it.
class FakeFileManager {
public:
    FakeFileManager() {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            GError* error = nullptr;
            bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            static const char* xml =
                "<node><interface name='org.freedesktop.FileManager1'>"
                "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
                "</interface></node>";
            info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
            static const GDBusInterfaceVTable vtable = {&FakeFileManager::onCall, nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", info_->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            owner_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                                  &FakeFileManager::onAcquired, nullptr, this, nullptr);
            g_main_loop_run(loop_);
            g_bus_unown_name(owner_);
            g_dbus_node_info_unref(info_);
            g_object_unref(bus_);
            g_main_context_pop_thread_default(context_);
        });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return acquired_; });
    }
    ~FakeFileManager() {
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    bool ready() {
        std::lock_guard lock(mutex_);
        return acquired_;
    }
    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return uris_;
    }

private:
    static void onAcquired(GDBusConnection*, const gchar*, gpointer self) {
        auto* me = static_cast<FakeFileManager*>(self);
        std::lock_guard lock(me->mutex_);
        me->acquired_ = true;
        me->changed_.notify_all();
    }
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* me = static_cast<FakeFileManager*>(self);
        if (g_strcmp0(method, "ShowItems") == 0) {
            GVariantIter* iter = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(parameters, "(as&s)", &iter, &startup);
            const gchar* uri = nullptr;
            std::lock_guard lock(me->mutex_);
            while (g_variant_iter_next(iter, "&s", &uri)) me->uris_.emplace_back(uri);
            g_variant_iter_free(iter);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    guint owner_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool acquired_ = false;
    std::vector<std::string> uris_;
};

TEST_F(SessionBus, RevealShowsAFileSelectedInTheFileManager) {
    FakeFileManager manager;
    ASSERT_TRUE(manager.ready());
    const auto file = tmp.path() / "my show.LumoraNativeConfig";
    test::writeText(file, "{}");
    revealInExplorer(file);
    const auto shown = manager.shown();
    ASSERT_EQ(shown.size(), 1u);
    gchar* expected = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    EXPECT_EQ(shown[0], expected);
    g_free(expected);
}

} // namespace
} // namespace lumoranative
