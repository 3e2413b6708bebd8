// Finding and loading the NDI runtime with dlopen, once per process.

#include <qn/scanout/NdiRuntime.h>

#include <qn/web/Log.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace qn::scanout {
namespace {

struct Loaded {
    NdiTable table{};
    bool usable = false;
    std::string error;
};

// The variable's value counts only within the system's path limit.
constexpr std::size_t kPathLimit = 4095;

std::vector<std::string> candidates() {
    std::vector<std::string> paths;
    if (const char* dir = std::getenv("NDI_RUNTIME_DIR_V6")) {
        const std::size_t length = std::strlen(dir);
        if (length >= 1 && length <= kPathLimit) {
            std::string path = dir;
            if (path.back() != '/') path.push_back('/');
            paths.push_back(path + kNdiRuntimeFile);
        }
    }
    paths.emplace_back(kNdiRuntimeFile);
    return paths;
}

template <typename Function>
bool find(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

// Every function this system calls, by its exported name.
bool findAll(void* library, NdiTable& t) {
    return find(library, "NDIlib_initialize", t.initialize) && find(library, "NDIlib_version", t.version) &&
           find(library, "NDIlib_send_create", t.send_create) &&
           find(library, "NDIlib_send_destroy", t.send_destroy) &&
           find(library, "NDIlib_send_send_video_async_v2", t.send_send_video_async_v2) &&
           find(library, "NDIlib_send_send_audio_v3", t.send_send_audio_v3) &&
           find(library, "NDIlib_send_get_no_connections", t.send_get_no_connections) &&
           find(library, "NDIlib_send_get_tally", t.send_get_tally) &&
           find(library, "NDIlib_find_create_v2", t.find_create_v2) &&
           find(library, "NDIlib_find_wait_for_sources", t.find_wait_for_sources) &&
           find(library, "NDIlib_find_get_current_sources", t.find_get_current_sources) &&
           find(library, "NDIlib_recv_create_v3", t.recv_create_v3) &&
           find(library, "NDIlib_recv_destroy", t.recv_destroy) &&
           find(library, "NDIlib_recv_connect", t.recv_connect) &&
           find(library, "NDIlib_recv_capture_v3", t.recv_capture_v3) &&
           find(library, "NDIlib_recv_free_video_v2", t.recv_free_video_v2) &&
           find(library, "NDIlib_recv_free_audio_v3", t.recv_free_audio_v3) &&
           find(library, "NDIlib_recv_set_tally", t.recv_set_tally) &&
           find(library, "NDIlib_recv_get_no_connections", t.recv_get_no_connections);
}

Loaded load() {
    Loaded result;
    for (const std::string& path : candidates()) {
        // Kept loaded even when a check fails: a later candidate may still succeed.
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) continue;
        const std::string tooOld = fmt::format("NDI runtime at {} is too old (NDI 6 required)", path);
        using LoadFunction = const void* (*)();
        LoadFunction entry = nullptr;
        if (!find(library, "NDIlib_v6_load", entry)) {
            result.error = tooOld;
            continue;
        }
        if (!entry()) {
            result.error = "NDI runtime failed to initialize (unsupported CPU?)";
            continue;
        }
        NdiTable table{};
        if (!findAll(library, table)) {
            result.error = tooOld;
            continue;
        }
        if (!table.initialize()) {
            result.error = "NDI runtime failed to initialize (unsupported CPU?)";
            continue;
        }
        result.table = table;
        result.usable = true;
        result.error.clear();
        const char* version = table.version();
        logInfo("NDI runtime loaded: {} ({})", version ? version : "", path);
        return result;
    }
    if (result.error.empty())
        result.error = fmt::format("NDI runtime not found. Install it from {}", kNdiDownloadAddress);
    logWarn("{}", result.error);
    return result;
}

const Loaded& loaded() {
    static std::once_flag once;
    static Loaded result;
    std::call_once(once, [] { result = load(); });
    return result;
}

} // namespace

const NdiTable* getNdi(std::string* error) {
    const Loaded& result = loaded();
    if (error) *error = result.error;
    return result.usable ? &result.table : nullptr;
}

bool isNdiAvailable(std::string* error) { return getNdi(error) != nullptr; }

std::string ndiVersion() {
    const NdiTable* table = getNdi();
    if (!table) return {};
    const char* version = table->version();
    return version ? version : "";
}

} // namespace qn::scanout
