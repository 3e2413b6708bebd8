#pragma once

// The simulated driver's test-only entries, reached in the library the
// driver loader loaded.

#include <cstdint>
#include <string>
#include <vector>

namespace qn::scanout::test {

struct SimAudioBlock {
    std::int64_t streamTime;
    std::uint32_t count;
    std::int32_t first[2];
    std::int32_t last[2];
};

struct Sim {
    // Replaces the cards (the JSON of QN_DECKLINK_SIM).
    static void load(const std::string& json);
    // The calls the card recorded since the last look, in order.
    static std::vector<std::string> calls(int card);
    static std::vector<std::uint8_t> lastFrame(int card, std::int64_t* played = nullptr);
    static std::vector<SimAudioBlock> audio(int card);
    static void clearAudio(int card);
    static void setSignal(int card, const std::string& signal, std::uint32_t flags = 0);
    static void extremeAudio(int card, bool on);
    static std::int64_t keyerLevel(int card, bool* enabled);
    static int levelWrites(int card, bool* levelA);
    static std::int64_t position(int card);
    static std::int64_t lastScheduled(int card);
};

} // namespace qn::scanout::test
