// ndi-load-check [--threads=N] [--output]
// Loads the NDI runtime as the program does (from N threads at once) and
// prints one JSON line: "available", "error", "version", "loads" (how often
// the runtime's load entry ran, -1 when it cannot say) and, with --output,
// the state and message of an NDI output after start and after stop.

#include <qn/scanout/NdiOutput.h>
#include <qn/scanout/NdiRuntime.h>
#include <qn/scanout/VideoMode.h>
#include <qn/web/Json.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    int threads = 1;
    bool output = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--threads=", 0) == 0) threads = std::atoi(argument.c_str() + 10);
        else if (argument == "--output") output = true;
    }
    std::vector<std::thread> loaders;
    for (int i = 0; i < threads; ++i) loaders.emplace_back([] { qn::scanout::getNdi(); });
    for (auto& loader : loaders) loader.join();

    qn::web::Json out = qn::web::Json::object();
    std::string error, again;
    out["available"] = qn::scanout::isNdiAvailable(&error);
    qn::scanout::isNdiAvailable(&again);
    out["error"] = error;
    out["sameErrorAgain"] = error == again;
    out["version"] = qn::scanout::ndiVersion();
    int loads = -1;
    if (const qn::scanout::NdiTable* table = qn::scanout::getNdi()) {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(table->initialize), &info) && info.dli_fname) {
            if (void* library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD)) {
                using Count = int (*)();
                if (auto* count = reinterpret_cast<Count>(dlsym(library, "qn_test_ndi_load_count"))) loads = count();
            }
        }
    }
    out["loads"] = loads;
    if (output) {
        qn::scanout::NdiOutput ndi({});
        const bool started = ndi.start(*qn::scanout::findVideoMode("720p50"));
        out["started"] = started;
        out["startState"] = qn::scanout::outputStateName(ndi.status().state);
        out["startMessage"] = ndi.status().message;
        ndi.stop();
        out["stopState"] = qn::scanout::outputStateName(ndi.status().state);
        out["stopMessage"] = ndi.status().message;
    }
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
