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
    const NDIlib_v6* table = nullptr;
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

Loaded load() {
    Loaded result;
    for (const std::string& path : candidates()) {
        // Kept loaded even when a check fails: a later candidate may still succeed.
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) continue;
        using LoadFunction = const NDIlib_v6* (*)();
        auto* entry = reinterpret_cast<LoadFunction>(dlsym(library, "NDIlib_v6_load"));
        if (!entry) {
            result.error = fmt::format("NDI runtime at {} is too old (NDI 6 required)", path);
            continue;
        }
        // Our table is our own layout: a library that does not say it speaks
        // it is never called.
        using LayoutFunction = std::int32_t (*)();
        auto* layout = reinterpret_cast<LayoutFunction>(dlsym(library, "qn_ndi_table_layout"));
        if (!layout || layout() != kNdiTableLayout) {
            result.error = fmt::format("NDI runtime at {} is not supported by this build", path);
            continue;
        }
        const NDIlib_v6* table = entry();
        if (!table || !table->initialize || !table->initialize()) {
            result.error = "NDI runtime failed to initialize (unsupported CPU?)";
            continue;
        }
        result.table = table;
        result.error.clear();
        const char* version = table->version ? table->version() : nullptr;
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

const NDIlib_v6* getNdi(std::string* error) {
    const Loaded& result = loaded();
    if (error) *error = result.error;
    return result.table;
}

bool isNdiAvailable(std::string* error) { return getNdi(error) != nullptr; }

std::string ndiVersion() {
    const NDIlib_v6* table = getNdi();
    if (!table || !table->version) return {};
    const char* version = table->version();
    return version ? version : "";
}

} // namespace qn::scanout
