#include "DeckLinkTestSupport.h"

#include <qn/scanout/DeckLinkDevices.h>

#include <dlfcn.h>

#include <sstream>
#include <stdexcept>

namespace qn::scanout::test {
namespace {

void* driver() {
    static void* library = [] {
        listDeckLinkDevices(); // the loader opens the driver first
        void* handle = dlopen(kDeckLinkDriverFile, RTLD_NOW | RTLD_NOLOAD);
        if (!handle) throw std::runtime_error("the simulated DeckLink driver is not loaded");
        return handle;
    }();
    return library;
}

template <typename Function>
Function entry(const char* name) {
    auto* function = reinterpret_cast<Function>(dlsym(driver(), name));
    if (!function) throw std::runtime_error(std::string("the simulated driver lacks ") + name);
    return function;
}

} // namespace

void Sim::load(const std::string& json) { entry<void (*)(const char*)>("qn_decklink_sim_load")(json.c_str()); }

std::vector<std::string> Sim::calls(int card) {
    std::string text(65536, '\0');
    const int n = entry<int (*)(int, char*, int)>("qn_decklink_sim_calls")(card, text.data(), int(text.size()));
    text.resize(std::size_t(std::max(n, 0)));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::uint8_t> Sim::lastFrame(int card, std::int64_t* played) {
    std::vector<std::uint8_t> bytes(std::size_t(1920) * 1080 * 4);
    std::int64_t rowBytes = 0;
    const std::int64_t count = entry<std::int64_t (*)(int, std::uint8_t*, std::int64_t, std::int64_t*)>(
        "qn_decklink_sim_last_frame")(card, bytes.data(), std::int64_t(bytes.size()), &rowBytes);
    if (played) *played = count;
    return bytes;
}

std::vector<SimAudioBlock> Sim::audio(int card) {
    std::vector<SimAudioBlock> blocks(4096);
    const int n = entry<int (*)(int, SimAudioBlock*, int)>("qn_decklink_sim_audio")(card, blocks.data(),
                                                                                      int(blocks.size()));
    blocks.resize(std::size_t(std::max(n, 0)));
    return blocks;
}

void Sim::clearAudio(int card) { entry<void (*)(int)>("qn_decklink_sim_clear_audio")(card); }

void Sim::setSignal(int card, const std::string& signal, std::uint32_t flags) {
    entry<void (*)(int, const char*, std::uint32_t)>("qn_decklink_sim_set_signal")(card, signal.c_str(), flags);
}

void Sim::extremeAudio(int card, bool on) { entry<void (*)(int, bool)>("qn_decklink_sim_extreme_audio")(card, on); }

std::int64_t Sim::keyerLevel(int card, bool* enabled) {
    return entry<std::int64_t (*)(int, bool*)>("qn_decklink_sim_keyer")(card, enabled);
}

int Sim::levelWrites(int card, bool* levelA) { return entry<int (*)(int, bool*)>("qn_decklink_sim_level")(card, levelA); }

std::int64_t Sim::position(int card) { return entry<std::int64_t (*)(int)>("qn_decklink_sim_position")(card); }

} // namespace qn::scanout::test

namespace qn::scanout::test {
std::int64_t Sim::lastScheduled(int card) {
    return entry<std::int64_t (*)(int)>("qn_decklink_sim_last_scheduled")(card);
}
} // namespace qn::scanout::test
