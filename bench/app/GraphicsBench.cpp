// The graphics folder and the OGraf renderer route: a first scan and a
// rescan of 1000 manifests (goal: the rescan of unchanged ones under 10 ms),
// and GET /ograf/v1/renderers/main with keep-alive.

#include "lumoranative/Application.h"
#include "lumoranative/GraphicsLibrary.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace lumoranative;
namespace fs = std::filesystem;

struct ManifestFolder {
    explicit ManifestFolder(int count) {
        std::string pattern = (fs::temp_directory_path() / "qn-graphics-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
        for (int i = 0; i < count; ++i) {
            const fs::path dir = path / ("group" + std::to_string(i % 20)) / ("g" + std::to_string(i));
            fs::create_directories(dir);
            std::ofstream(dir / "graphic.ograf.json")
                << R"({"$schema":"https://ograf.ebu.io/v1/specification/json-schemas/graphics/schema.json","id":"g)" << i
                << R"(","name":"Graphic )" << i << R"(","main":"./graphic.mjs"})";
        }
    }
    ~ManifestFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

void BM_GraphicsFirstScan1000(benchmark::State& state) {
    ManifestFolder folder(1000);
    GraphicsLibrary library;
    for (auto _ : state) {
        library.setFolder({});
        library.setFolder(folder.path);
        if (library.list().size() != 1000) state.SkipWithError("not every graphic was found");
    }
}
BENCHMARK(BM_GraphicsFirstScan1000)->Unit(benchmark::kMillisecond);

void BM_GraphicsRescanUnchanged1000(benchmark::State& state) {
    ManifestFolder folder(1000);
    GraphicsLibrary library;
    library.setFolder(folder.path);
    library.list();
    for (auto _ : state) {
        // The throttle allows one scan a second.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(1010));
        state.ResumeTiming();
        if (library.list().size() != 1000) state.SkipWithError("not every graphic was found");
    }
}
BENCHMARK(BM_GraphicsRescanUnchanged1000)->Iterations(5)->Unit(benchmark::kMillisecond);

class IdleChannel final : public ChannelHandle {
public:
    explicit IdleChannel(ChannelConfig c) : config_(std::move(c)) {}
    void setHooks(Hooks) override {}
    ChannelConfig config() const override { return config_; }
    bool start() override { return true; }
    void stop() override {}
    bool isRunning() const override { return true; }
    bool setRecording(const std::string&, bool, std::string*) override { return false; }
    std::optional<qn::web::Json> status() override { return qn::web::Json{{"running", true}}; }
    bool update(const ChannelConfig&, std::string*) override { return false; }
    bool reload(bool, std::string*) override { return false; }
    std::optional<std::vector<std::uint8_t>> snapshot(unsigned, bool, std::string*) override { return std::nullopt; }
    qn::web::Json graphicsState() override {
        qn::web::Json list = qn::web::Json::array();
        for (int i = 0; i < 10; ++i)
            list.pushBack(qn::web::Json{{"graphicInstanceId", "id" + std::to_string(i)}, {"graphicId", "g1"},
                                        {"layer", i % 3}, {"slot", nullptr}, {"currentStep", nullptr}, {"loaded", true}});
        return list;
    }
    bool pageReady() override { return true; }

private:
    ChannelConfig config_;
};

bool readAnswer(int fd, std::string& buffer) {
    char chunk[65536];
    while (true) {
        const auto head = buffer.find("\r\n\r\n");
        if (head != std::string::npos) {
            const auto at = buffer.find("Content-Length: ");
            const std::size_t length = at < head ? std::strtoull(buffer.c_str() + at + 16, nullptr, 10) : 0;
            if (buffer.size() >= head + 4 + length) {
                buffer.erase(0, head + 4 + length);
                return true;
            }
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

void BM_OGrafRendererKeepAlive(benchmark::State& state) {
    ManifestFolder graphics(20);
    std::string pattern = (fs::temp_directory_path() / "qn-bench-XXXXXX").string();
    const fs::path folder = ::mkdtemp(pattern.data());
    std::ofstream(folder / "config.json") << R"({"graphics":{"folder":")" << graphics.path.string() << R"("}})";
    CommandLineOptions options;
    options.configPath = folder / "config.json";
    options.bindAddress = "127.0.0.1";
    std::mt19937 random(std::random_device{}());
    options.port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(20000, 60000)(random));
    {
        Application app(options, makeFileSecretStore(folder / "key"));
        app.channelFactory = [](const ChannelConfig& c, auto, bool, std::uint16_t, std::string*) {
            return std::make_shared<IdleChannel>(c);
        };
        app.loadSettings();
        if (!app.start()) {
            state.SkipWithError("the application did not start");
        } else {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(app.controlPort());
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) state.SkipWithError("no connection");
            const std::string request = "GET /ograf/v1/renderers/main HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            std::string buffer;
            for (auto _ : state) {
                if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
                    !readAnswer(fd, buffer)) {
                    state.SkipWithError("the connection closed");
                    break;
                }
            }
            ::close(fd);
        }
    }
    state.SetItemsProcessed(state.iterations());
    std::error_code ec;
    fs::remove_all(folder, ec);
}
BENCHMARK(BM_OGrafRendererKeepAlive)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
