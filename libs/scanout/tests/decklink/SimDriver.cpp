// A simulated DeckLink driver for the tests, built under the driver library's
// file name. Cards of any generation come from the JSON file named by
// QN_DECKLINK_SIM (by default one 16.x card that plays out and captures every
// mode of the table). Per card a playout thread completes scheduled frames on
// its own clock and a capture thread delivers a test pattern with sound. Like
// a real driver it calls no callback once the call that removes or stops it
// has returned, and it takes calls made from inside its own callbacks.

#include <qn/scanout/DeckLinkApi.h>
#include <qn/web/Json.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace qn::scanout::decklink;
using qn::web::Json;

namespace {

// Gives the caller a terminated copy to own. It must come from malloc, because
// qn_decklink_free_text hands it to std::free.
char* text(const std::string& value) {
    char* copy = static_cast<char*>(std::malloc(value.size() + 1));
    std::memcpy(copy, value.c_str(), value.size() + 1);
    return copy;
}

// One row of the driver's mode list. A frame lasts duration / scale seconds, so 1001 and 30000
// mean about 33.37 ms. For interlaced rows this is the time of a whole frame, not of a field:
// 1080i50 has 1 and 25.
struct SimMode {
    std::string name; // the driver's name
    std::string id;   // the table's mode name, or "" for modes outside it
    std::uint32_t code;
    std::int32_t width, height;
    std::int64_t duration, scale;
    bool interlaced;
};

// The rows live until the program ends and never move, so the rest of the code keeps plain
// pointers to them and compares modes by address. The last row has no table name, which
// parseCards() and both mode support checks treat apart.
const std::vector<SimMode>& simModes() {
    static const std::vector<SimMode> modes{
        {"720p50", "720p50", fourCC("hp50"), 1280, 720, 1, 50, false},
        {"720p59.94", "720p5994", fourCC("hp59"), 1280, 720, 1001, 60000, false},
        {"720p60", "720p60", fourCC("hp60"), 1280, 720, 1, 60, false},
        {"1080i50", "1080i50", fourCC("Hi50"), 1920, 1080, 1, 25, true},
        {"1080i59.94", "1080i5994", fourCC("Hi59"), 1920, 1080, 1001, 30000, true},
        {"1080i60", "1080i60", fourCC("Hi60"), 1920, 1080, 1, 30, true},
        {"1080p23.98", "1080p2398", fourCC("23ps"), 1920, 1080, 1001, 24000, false},
        {"1080p24", "1080p24", fourCC("24ps"), 1920, 1080, 1, 24, false},
        {"1080p25", "1080p25", fourCC("Hp25"), 1920, 1080, 1, 25, false},
        {"1080p29.97", "1080p2997", fourCC("Hp29"), 1920, 1080, 1001, 30000, false},
        {"1080p30", "1080p30", fourCC("Hp30"), 1920, 1080, 1, 30, false},
        {"1080p50", "1080p50", fourCC("Hp50"), 1920, 1080, 1, 50, false},
        {"1080p59.94", "1080p5994", fourCC("Hp59"), 1920, 1080, 1001, 60000, false},
        {"1080p60", "1080p60", fourCC("Hp60"), 1920, 1080, 1, 60, false},
        {"2160p23.98", "2160p2398", fourCC("4k23"), 3840, 2160, 1001, 24000, false},
        {"2160p24", "2160p24", fourCC("4k24"), 3840, 2160, 1, 24, false},
        {"2160p25", "2160p25", fourCC("4k25"), 3840, 2160, 1, 25, false},
        {"2160p29.97", "2160p2997", fourCC("4k29"), 3840, 2160, 1001, 30000, false},
        {"2160p30", "2160p30", fourCC("4k30"), 3840, 2160, 1, 30, false},
        {"2160p50", "2160p50", fourCC("4k50"), 3840, 2160, 1, 50, false},
        {"2160p59.94", "2160p5994", fourCC("4k59"), 3840, 2160, 1001, 60000, false},
        {"2160p60", "2160p60", fourCC("4k60"), 3840, 2160, 1, 60, false},
        {"PAL", "", fourCC("pal "), 720, 576, 1, 25, true},
    };
    return modes;
}

// Null for an unknown code; the Enable calls use that to refuse a mode.
const SimMode* modeByCode(std::uint32_t code) {
    for (const auto& mode : simModes())
        if (mode.code == code) return &mode;
    return nullptr;
}

// Takes either spelling, "1080i5994" or "1080i59.94". An empty name would match the PAL row
// through its empty id, so capture() tests for an empty signal before calling.
const SimMode* modeByName(const std::string& name) {
    for (const auto& mode : simModes())
        if (mode.id == name || mode.name == name) return &mode;
    return nullptr;
}

// Same clock as sleepUntilNs(), so the times can be mixed; changes to the wall clock don't move
// it.
std::int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Sleeps to an absolute time, so a late wake-up doesn't push back the following frames, and a time
// already past returns at once. A signal may cut the sleep short; the loop then waits again for
// the same time.
void sleepUntilNs(std::int64_t ns) {
    timespec t{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// Reference counting shared by every simulated object.
template <class Base>
class Counted : public Base {
public:
    // A new object starts with one reference, which belongs to whoever created it.
    std::uint32_t AddRef() override { return ++references_; }
    std::uint32_t Release() override {
        // The count is copied to a local because the member is gone after the delete. The
        // decrement is atomic, so just one thread can see zero.
        const std::uint32_t left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    // Virtual, so the delete in Release() runs the derived destructor, which for SimOutput and
    // SimInput also stops their threads.
    virtual ~Counted() = default;

private:
    std::atomic<std::uint32_t> references_{1};
};

struct CardState;

// ------------------------------------------------------------ frames

template <class Rev>
class SimFrame;

// Gives access to a frame's memory without holding any itself. It keeps a reference to the frame,
// so the bytes stay valid while the buffer object lives, even if the frame's other users have
// released it.
template <class Rev>
class SimBuffer final : public Counted<IDeckLinkVideoBuffer<Rev>> {
public:
    explicit SimBuffer(SimFrame<Rev>* frame) : frame_(frame) { frame_->AddRef(); }
    ~SimBuffer() override { frame_->Release(); }
    HRESULT QueryInterface(const Guid& iid, void** object) override {
        if (iid == Rev::buffer || iid == IID_IUnknown) {
            this->AddRef();
            *object = this;
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT GetBytes(void** buffer) override;
    HRESULT StartAccess(std::uint32_t) override;
    HRESULT EndAccess(std::uint32_t) override;

private:
    SimFrame<Rev>* frame_;
};

template <class Rev>
class SimFrame final : public Counted<IDeckLinkMutableVideoFrame<Rev>> {
public:
    // The sizes are widened before they are multiplied, and the memory starts as zeros. With
    // failMemory the frame is still created, but callers of the interface can't reach its bytes.
    SimFrame(std::int32_t width, std::int32_t height, std::int32_t rowBytes, std::uint32_t format,
             std::uint32_t flags, bool failMemory)
        : width_(width), height_(height), rowBytes_(rowBytes), format_(format), flags_(flags),
          failMemory_(failMemory), bytes_(std::size_t(rowBytes) * std::size_t(height)) {}
    HRESULT QueryInterface(const Guid& iid, void** object) override {
        // Decided at compile time, so revisions without a video buffer never instantiate
        // SimBuffer.
        if constexpr (Rev::videoBuffer) {
            // Each query makes a new buffer object that the caller must release. The access count
            // sits in the frame, so all buffers of one frame share it.
            if (iid == Rev::buffer) {
                *object = static_cast<IDeckLinkVideoBuffer<Rev>*>(new SimBuffer<Rev>(this));
                return S_OK;
            }
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    std::int64_t GetWidth() override { return width_; }
    std::int64_t GetHeight() override { return height_; }
    std::int64_t GetRowBytes() override { return rowBytes_; }
    std::uint32_t GetPixelFormat() override { return format_; }
    std::uint32_t GetFlags() override { return flags_; }
    HRESULT GetBytes(void** buffer) override {
        // The newer revisions reach the memory only through the video buffer.
        if (Rev::videoBuffer || failMemory_) {
            *buffer = nullptr;
            return E_FAIL;
        }
        *buffer = bytes_.data();
        return S_OK;
    }
    // The simulator's own way to the pixels, used by the playout and capture threads. It ignores
    // the access count and failMemory.
    std::vector<std::uint8_t>& bytes() { return bytes_; }
    bool failMemory() const { return failMemory_; }
    // Open accesses: StartAccess raises the count, EndAccess lowers it, and SimBuffer::GetBytes
    // needs it above zero.
    std::atomic<int> accesses{0};

private:
    std::int32_t width_, height_, rowBytes_;
    std::uint32_t format_, flags_;
    bool failMemory_;
    std::vector<std::uint8_t> bytes_;
};

template <class Rev>
HRESULT SimBuffer<Rev>::GetBytes(void** buffer) {
    // The pointer is given out just between StartAccess and EndAccess; a caller that forgets to
    // start gets null and an error.
    if (frame_->accesses.load() <= 0) {
        *buffer = nullptr;
        return E_FAIL;
    }
    *buffer = frame_->bytes().data();
    return S_OK;
}
template <class Rev>
HRESULT SimBuffer<Rev>::StartAccess(std::uint32_t) {
    // A failed start leaves the count alone, so the caller must not end it: that would take the
    // count from 0 to -1 and abort in EndAccess.
    if (frame_->failMemory()) return E_FAIL;
    ++frame_->accesses;
    return S_OK;
}
template <class Rev>
HRESULT SimBuffer<Rev>::EndAccess(std::uint32_t) {
    if (--frame_->accesses < 0) std::abort(); // more ends than starts
    return S_OK;
}

// ------------------------------------------------------------ cards

struct AudioBlockRecord {
    // What is kept of a scheduled sound block. The time stays in the units the caller used.
    // Records are copied straight into the array given to qn_decklink_sim_audio, so the reader
    // must declare the same layout.
    std::int64_t streamTime;
    std::uint32_t count;
    // The two channels of the first sample, and below those of the last; zeros for an empty block.
    std::int32_t first[2];
    std::int32_t last[2];
};

// Everything known about one card. The interface objects made for a card share one CardState, so
// what an output or keyer records is seen by the test entries, and the state lives until the last
// holder lets go. Settings come from parseCards(); the records fill up while the card is used.
struct CardState {
    std::string name = "DeckLink Sim";
    std::string model = "DeckLink 8K Pro (simulated)";
    std::int64_t persistentId = 0x5151;
    // The generation whose output interface the card offers, compared with Rev::name in offer(). A
    // text that matches no generation makes a card without playout; the input works the same way.
    std::string output = "16.x";
    std::string input = "16.x";
    bool attributes = true;
    std::int64_t videoIOSupport = 3;
    bool internalKeying = true;
    bool externalKeying = true;
    bool formatDetection = true;
    bool keyer = true;
    bool configuration = true;
    // Changes at run time through SetFlag, so it is read and written under the lock although it
    // stands with the fixed settings.
    bool levelA = true;
    bool busy = false;
    std::set<std::string> modes; // table names the card plays out and captures
    // Points where the card should fail: mostly names of calls, and also "frameMemory" and
    // "ScheduleVideoFrameOnce". A name that no code asks for has no effect.
    std::set<std::string> fail;

    std::mutex lock; // the records below
    // Grows until qn_decklink_sim_calls() empties it.
    std::vector<std::string> calls;
    std::vector<std::uint8_t> lastFrame;
    std::int64_t lastFrameRowBytes = 0;
    std::int64_t framesPlayed = 0;
    std::vector<AudioBlockRecord> audio;
    std::string signal = "1080i50";
    std::uint32_t signalFlags = 0;
    bool extremeAudio = false;
    std::int64_t lateCallbacks = 0;
    // 0 to 255 once set; the wider type leaves room for -1.
    std::int64_t keyerLevel = -1;
    bool keyerEnabled = false;
    bool keyerExternal = false;
    int writes = 0;
    std::int64_t playStartNs = -1;
    std::int64_t lastScheduled = -1;
    // Frame time of the running mode, copied here so qn_decklink_sim_position() can work without
    // the output object.
    std::int64_t playDuration = 1;
    std::int64_t playScale = 25;

    // Takes the lock itself, and the mutex isn't recursive, so a caller that already holds it
    // would deadlock. That is why methods record the call first and lock afterwards.
    void call(const std::string& what) {
        std::lock_guard guard(lock);
        calls.push_back(what);
    }
    // Needs no lock: the set isn't changed once the card is built.
    bool fails(const std::string& what) const { return fail.count(what) > 0; }
    // A known mode without a table name counts as supported on every card, whatever its mode list
    // says; the output refuses it in its own check.
    bool supports(std::uint32_t code) const {
        const SimMode* mode = modeByCode(code);
        return mode && (mode->id.empty() || modes.count(mode->id) > 0);
    }
};

// Builds fresh cards with empty records, so loading a text again never carries over calls or
// frames from earlier cards.
std::vector<std::shared_ptr<CardState>> parseCards(const std::string& content) {
    std::vector<std::shared_ptr<CardState>> list;
    // Text that doesn't parse is replaced by a single card without settings, so its fields keep
    // their defaults.
    const Json config = Json::parse(content).value_or(Json::parse(R"({"cards":[{}]})").value());
    for (const Json& item : config.get("cards").items()) {
        auto card = std::make_shared<CardState>();
        card->name = item.getString("name", card->name);
        card->model = item.getString("model", card->model);
        card->persistentId = item.getInt("persistentId", card->persistentId);
        card->output = item.getString("output", card->output);
        card->input = item.getString("input", card->input);
        card->attributes = item.getBool("attributes", true);
        card->videoIOSupport = item.getInt("videoIOSupport", 3);
        card->internalKeying = item.getBool("internalKeying", true);
        card->externalKeying = item.getBool("externalKeying", true);
        card->formatDetection = item.getBool("formatDetection", true);
        card->keyer = item.getBool("keyer", true);
        card->configuration = item.getBool("configuration", true);
        card->levelA = item.getBool("levelA", true);
        card->busy = item.getBool("busy", false);
        card->signal = item.getString("signal", card->signal);
        // An array limits the card to the names in it, and an empty one leaves no table mode.
        // Without an array the card gets all 22 table modes; the row with an empty id is skipped.
        if (item.get("modes").isArray())
            for (const Json& m : item.get("modes").items()) card->modes.insert(m.asString(""));
        else
            for (const auto& m : simModes())
                if (!m.id.empty()) card->modes.insert(m.id);
        for (const Json& f : item.get("fail").items()) card->fail.insert(f.asString(""));
        list.push_back(card);
    }
    return list;
}

// Guards the list, not the cards in it; each card has its own lock.
std::mutex cardsLock;

// Hands out the list itself, so the caller must hold cardsLock while using the reference. The
// environment is read once, on the first call; later changes come through qn_decklink_sim_load().
std::vector<std::shared_ptr<CardState>>& cardList() {
    static std::vector<std::shared_ptr<CardState>> all = [] {
        std::string content;
        const char* file = std::getenv("QN_DECKLINK_SIM");
        // An unset or empty variable leaves the text empty.
        if (file && *file) {
            std::ifstream in(file);
            std::stringstream buffer;
            buffer << in.rdbuf();
            content = buffer.str();
        }
        return parseCards(content);
    }();
    return all;
}

// A copy: cards stay alive while their objects are in use.
std::vector<std::shared_ptr<CardState>> cards() {
    std::lock_guard guard(cardsLock);
    return cardList();
}

template <class Rev>
class SimOutput;
template <class Rev>
class SimInput;

class SimKeyer final : public Counted<IDeckLinkKeyer> {
public:
    explicit SimKeyer(std::shared_ptr<CardState> card) : card_(std::move(card)) {}
    HRESULT QueryInterface(const Guid&, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The call is recorded even when the card refuses it. A refusal leaves the earlier keyer state
    // as it was.
    HRESULT Enable(bool external) override {
        card_->call(external ? "Keyer.Enable(external)" : "Keyer.Enable(internal)");
        if ((external && !card_->externalKeying) || (!external && !card_->internalKeying)) return E_FAIL;
        std::lock_guard guard(card_->lock);
        card_->keyerEnabled = true;
        card_->keyerExternal = external;
        return S_OK;
    }
    // Keeps just the latest level and isn't written to the call list.
    HRESULT SetLevel(std::uint8_t level) override {
        std::lock_guard guard(card_->lock);
        card_->keyerLevel = level;
        return S_OK;
    }
    // The level and the choice of external or internal keying survive; only the enabled state is
    // cleared.
    HRESULT Disable() override {
        card_->call("Keyer.Disable");
        std::lock_guard guard(card_->lock);
        card_->keyerEnabled = false;
        return S_OK;
    }

private:
    std::shared_ptr<CardState> card_;
};

class SimAttributes final : public Counted<IDeckLinkProfileAttributes> {
public:
    explicit SimAttributes(std::shared_ptr<CardState> card) : card_(std::move(card)) {}
    HRESULT QueryInterface(const Guid&, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Answers from the card's settings. An unknown id fails and leaves the value untouched, so the
    // caller must look at the result first.
    HRESULT GetFlag(std::uint32_t id, bool* value) override {
        if (id == BMDDeckLinkSupportsInternalKeying) *value = card_->internalKeying;
        else if (id == BMDDeckLinkSupportsExternalKeying) *value = card_->externalKeying;
        else if (id == BMDDeckLinkSupportsInputFormatDetection) *value = card_->formatDetection;
        else return E_FAIL;
        return S_OK;
    }
    HRESULT GetInt(std::uint32_t id, std::int64_t* value) override {
        if (id == BMDDeckLinkPersistentID) *value = card_->persistentId;
        else if (id == BMDDeckLinkVideoIOSupport) *value = card_->videoIOSupport;
        else return E_FAIL;
        return S_OK;
    }

private:
    std::shared_ptr<CardState> card_;
};

class SimStatus final : public Counted<IDeckLinkStatus> {
public:
    explicit SimStatus(std::shared_ptr<CardState> card) : card_(std::move(card)) {}
    HRESULT QueryInterface(const Guid&, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT GetInt(std::uint32_t id, std::int64_t* value) override {
        if (id != BMDDeckLinkBusy) return E_FAIL;
        *value = card_->busy ? 2 : 0;
        return S_OK;
    }

private:
    std::shared_ptr<CardState> card_;
};

class SimConfiguration final : public Counted<IDeckLinkConfiguration> {
public:
    explicit SimConfiguration(std::shared_ptr<CardState> card) : card_(std::move(card)) {}
    HRESULT QueryInterface(const Guid&, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Knows one setting. The change takes effect in the shared card state at once, so a
    // configuration object fetched later reads it back.
    HRESULT SetFlag(std::uint32_t id, bool value) override {
        if (id != BMDDeckLinkConfigSMPTELevelAOutput || card_->fails("SetFlag")) return E_FAIL;
        std::lock_guard guard(card_->lock);
        card_->levelA = value;
        return S_OK;
    }
    HRESULT GetFlag(std::uint32_t id, bool* value) override {
        if (id != BMDDeckLinkConfigSMPTELevelAOutput) return E_FAIL;
        std::lock_guard guard(card_->lock);
        *value = card_->levelA;
        return S_OK;
    }
    // Nothing is stored on disk; the count lets a test see whether the settings were written and
    // how often.
    HRESULT WriteConfigurationToPreferences() override {
        std::lock_guard guard(card_->lock);
        ++card_->writes;
        return S_OK;
    }

private:
    std::shared_ptr<CardState> card_;
};

class SimCard final : public Counted<IDeckLink> {
public:
    explicit SimCard(std::shared_ptr<CardState> card) : card_(std::move(card)) {}
    HRESULT QueryInterface(const Guid& iid, void** object) override;
    // The caller owns the text and gives it back through qn_decklink_free_text.
    HRESULT GetModelName(Text* name) override {
        *name = text(card_->model);
        return S_OK;
    }
    HRESULT GetDisplayName(Text* name) override {
        *name = text(card_->name);
        return S_OK;
    }

private:
    std::shared_ptr<CardState> card_;
};

class SimIterator final : public Counted<IDeckLinkIterator> {
public:
    HRESULT QueryInterface(const Guid&, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Hands out the next card with one reference for the caller. At the end it sets null and
    // returns S_FALSE, which isn't an error code, so a loop must compare with S_OK or test the
    // pointer.
    HRESULT Next(IDeckLink** card) override {
        if (next_ >= cards_.size()) {
            *card = nullptr;
            return S_FALSE;
        }
        *card = new SimCard(cards_[next_++]);
        return S_OK;
    }

private:
    // Copied when the iterator is made, so loading other cards meanwhile doesn't disturb a walk in
    // progress.
    std::vector<std::shared_ptr<CardState>> cards_ = cards();
    std::size_t next_ = 0;
};

class SimApiInformation final : public Counted<IDeckLinkAPIInformation> {
public:
    HRESULT QueryInterface(const Guid&, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The version is packed a part to a byte from the top: 16, 0 and 1 give 0x10000100, read as
    // 16.0.1.
    HRESULT GetInt(std::uint32_t id, std::int64_t* value) override {
        if (id != BMDDeckLinkAPIVersion) return E_FAIL;
        *value = (16 << 24) | (0 << 16) | (1 << 8);
        return S_OK;
    }
};

// ------------------------------------------------------------ playout

template <class Rev>
class SimOutput final : public Counted<IDeckLinkOutput<Rev>> {
    using Frame = IDeckLinkVideoFrame<Rev>;

public:
    // Nothing runs yet. The usual order is to enable the video output, create and schedule frames,
    // then start playback, which launches the thread.
    explicit SimOutput(std::shared_ptr<CardState> card) : card_(std::move(card)) {}
    // The playout thread uses this object, so it has to be joined before the members go.
    ~SimOutput() override { halt(); }
    HRESULT QueryInterface(const Guid&, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Playout takes both 8-bit formats, and with the keying flag the card must offer at least one
    // kind of keying. The test of the id comes last because the row is known to exist once
    // supports() has said yes; it turns away the mode without a table name. The outputs are filled
    // even when the call is set to fail.
    HRESULT DoesSupportVideoMode(std::uint32_t, std::uint32_t mode, std::uint32_t format, std::uint32_t,
                                 std::uint32_t flags, std::uint32_t* actual, bool* supported) override {
        *actual = mode;
        const bool keying = (flags & bmdSupportedVideoModeKeying) != 0;
        *supported = card_->supports(mode) && (format == bmdFormat8BitYUV || format == bmdFormat8BitBGRA) &&
                     (!keying || card_->internalKeying || card_->externalKeying) && modeByCode(mode)->id.size();
        return card_->fails("DoesSupportVideoMode") ? E_FAIL : S_OK;
    }
    // Remembers the mode that StartScheduledPlayback() needs. Any code in the table is taken,
    // without asking supports().
    HRESULT EnableVideoOutput(std::uint32_t mode, std::uint32_t) override {
        card_->call("EnableVideoOutput");
        if (card_->fails("EnableVideoOutput") || !modeByCode(mode)) return E_FAIL;
        mode_ = modeByCode(mode);
        return S_OK;
    }
    HRESULT DisableVideoOutput() override {
        card_->call("DisableVideoOutput");
        halt();
        return S_OK;
    }
    // "CreateVideoFrame" makes the creation itself fail, while "frameMemory" returns a frame whose
    // memory then can't be opened.
    HRESULT CreateVideoFrame(std::int32_t width, std::int32_t height, std::int32_t rowBytes, std::uint32_t format,
                             std::uint32_t flags, IDeckLinkMutableVideoFrame<Rev>** frame) override {
        card_->call("CreateVideoFrame");
        if (card_->fails("CreateVideoFrame")) {
            *frame = nullptr;
            return E_FAIL;
        }
        *frame = new SimFrame<Rev>(width, height, rowBytes, format, flags, card_->fails("frameMemory"));
        return S_OK;
    }
    HRESULT ScheduleVideoFrame(Frame* frame, std::int64_t time, std::int64_t duration, std::int64_t scale) override {
        std::lock_guard guard(lock_);
        if (card_->fails("ScheduleVideoFrame") || !frame || duration <= 0 || scale <= 0) return E_FAIL;
        // The first frame offered is refused, the others taken.
        if (card_->fails("ScheduleVideoFrameOnce") && !refusedOnce_) {
            // Kept per output object, so a newly fetched output refuses one frame again.
            refusedOnce_ = true;
            return E_FAIL;
        }
        // The card keeps the frame until it has completed or playout ends, so the caller may
        // release its own reference at once.
        frame->AddRef();
        // The slot is the time in whole frames: time 3003 with duration 1001 is slot 3. The
        // caller's duration must therefore be one frame of the enabled mode, or the slots won't
        // match the ticks of play().
        scheduled_.emplace(time / duration, frame);
        // The one place that holds both locks, the output's first and then the card's. Taking them
        // the other way round elsewhere could deadlock.
        std::lock_guard record(card_->lock);
        card_->lastScheduled = time / duration;
        return S_OK;
    }
    HRESULT SetScheduledFrameCompletionCallback(IDeckLinkVideoOutputCallback<Rev>* callback) override {
        card_->call(callback ? "SetScheduledFrameCompletionCallback" : "SetScheduledFrameCompletionCallback(null)");
        // play() holds this lock during a callback, so setting null from another thread waits for
        // a running callback to end. No reference is taken: the callback object must live until it
        // is replaced.
        std::lock_guard guard(callbackLock_);
        callback_ = callback;
        return S_OK;
    }
    HRESULT EnableAudioOutput(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {
        card_->call("EnableAudioOutput");
        if (card_->fails("EnableAudioOutput")) return E_FAIL;
        audio_ = true;
        return S_OK;
    }
    HRESULT DisableAudioOutput() override {
        card_->call("DisableAudioOutput");
        audio_ = false;
        return S_OK;
    }
    HRESULT BeginAudioPreroll() override { return S_OK; }
    HRESULT EndAudioPreroll() override { return S_OK; }
    HRESULT ScheduleAudioSamples(void* buffer, std::uint32_t count, std::int64_t time, std::int64_t,
                                 std::uint32_t* written) override {
        // Sound must be enabled first; otherwise nothing is recorded and the written count stays
        // untouched.
        if (!audio_) return E_FAIL;
        // Read as 32-bit samples with two interleaved channels, whatever format was asked for when
        // the sound was enabled.
        const auto* samples = static_cast<const std::int32_t*>(buffer);
        AudioBlockRecord record{time, count, {0, 0}, {0, 0}};
        // The test guards the index: with a count of 0 the unsigned count - 1 would wrap. For 480
        // samples the last pair is at 958 and 959.
        if (count > 0) {
            record.first[0] = samples[0];
            record.first[1] = samples[1];
            record.last[0] = samples[2 * (count - 1)];
            record.last[1] = samples[2 * (count - 1) + 1];
        }
        std::lock_guard guard(card_->lock);
        card_->audio.push_back(record);
        if (written) *written = count;
        return S_OK;
    }
    // Slot 0 begins now; the start time passed in isn't used. Playback must have been stopped
    // before it is started again, because assigning to a std::thread that is still joinable
    // terminates the process.
    HRESULT StartScheduledPlayback(std::int64_t, std::int64_t scale, double) override {
        card_->call("StartScheduledPlayback");
        if (card_->fails("StartScheduledPlayback") || !mode_) return E_FAIL;
        scale_ = scale;
        // Set before the thread starts, since play() derives its frame times from it.
        startNs_ = nowNs();
        {
            std::lock_guard guard(card_->lock);
            card_->playStartNs = startNs_;
            card_->playDuration = mode_->duration;
            card_->playScale = mode_->scale;
        }
        // Cleared before the thread is created; a stop left from the last run would end the new
        // loop at once.
        stop_ = false;
        playing_ = true;
        thread_ = std::thread([this] { play(); });
        return S_OK;
    }
    // The thread sees the stop at its next tick, so this can take about a frame. The stopped
    // callback has run by the time a call from another thread returns.
    HRESULT StopScheduledPlayback(std::int64_t, std::int64_t*, std::int64_t) override {
        card_->call("StopScheduledPlayback");
        halt();
        return S_OK;
    }
    HRESULT GetScheduledStreamTime(std::int64_t scale, std::int64_t* time, double* speed) override {
        // Without playback the time stands at 0 with speed 0. Otherwise nanoseconds are cut to
        // microseconds before the multiplication, to keep the product small: 2 s at scale 60000 is
        // 2,000,000 × 60000 / 1,000,000 = 120000.
        if (!playing_) {
            *time = 0;
            *speed = 0;
            return S_OK;
        }
        *time = (nowNs() - startNs_) / 1000 * scale / 1'000'000;
        *speed = 1.0;
        return S_OK;
    }

private:
    // Ends playout: no callback comes after this returns.
    void halt() {
        // A thread can't join itself, so a call from inside a callback skips this block. Callers
        // on other threads must not hold a lock that their callback also wants, or the join never
        // ends.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
            stop_ = true;
            thread_.join();
        }
        playing_ = false;
        std::lock_guard guard(lock_);
        // Frames still queued give up the card's reference without a completion call.
        for (auto& [index, frame] : scheduled_) frame->Release();
        scheduled_.clear();
    }

    void complete(Frame* frame, std::uint32_t result) {
        // Held for the whole callback, which is what lets a change of the callback wait for it.
        std::lock_guard guard(callbackLock_);
        if (callback_) callback_->ScheduledFrameCompleted(frame, result);
    }

    void play() {
        // A row of the static table, so the reference stays valid for as long as the thread runs.
        const SimMode& mode = *mode_;
        for (std::int64_t tick = 0; !stop_; ++tick) {
            // Exact integer frame times: tick × duration / scale seconds.
            sleepUntilNs(startNs_ + tick * mode.duration * 1'000'000'000 / mode.scale);
            // A frame completes when its slot ends: at tick k the frame of slot k - 1.
            const std::int64_t position = tick - 1;
            // Filled under the queue lock but worked off after it is released: a completion
            // callback commonly schedules the next frame, and ScheduleVideoFrame() takes the same
            // non-recursive lock.
            std::vector<std::pair<Frame*, std::uint32_t>> done;
            {
                std::lock_guard guard(lock_);
                // Frames whose time has gone: the latest of them shows late, the others are dropped.
                std::vector<Frame*> due;
                // The map is sorted by slot, so the frames come out oldest first.
                while (!scheduled_.empty() && scheduled_.begin()->first <= position) {
                    const auto [index, frame] = *scheduled_.begin();
                    scheduled_.erase(scheduled_.begin());
                    due.push_back(frame);
                    // One frame of the current slot is enough; a second one for the same slot
                    // stays queued until the next tick.
                    if (index == position) break;
                }
                for (std::size_t i = 0; i < due.size(); ++i) {
                    const bool last = i + 1 == due.size();
                    std::uint32_t result = bmdOutputFrameDropped;
                    if (last) result = due.size() == 1 ? bmdOutputFrameCompleted : bmdOutputFrameDisplayedLate;
                    done.emplace_back(due[i], result);
                }
            }
            for (auto& [frame, result] : done) {
                if (result != bmdOutputFrameDropped) {
                    // Assumes the frame was made by CreateVideoFrame() of the same revision. The
                    // cast isn't checked, so a caller's own frame class must not be scheduled.
                    auto* sim = static_cast<SimFrame<Rev>*>(static_cast<IDeckLinkMutableVideoFrame<Rev>*>(frame));
                    // Ends with this block, before the callback, because methods called from the
                    // callback record themselves under the same lock.
                    std::lock_guard guard(card_->lock);
                    card_->lastFrame = sim->bytes();
                    card_->lastFrameRowBytes = sim->GetRowBytes();
                    ++card_->framesPlayed;
                }
                complete(frame, result);
                // Gives back the reference taken when the frame was scheduled, after the callback,
                // so the frame is valid while the callback looks at it.
                frame->Release();
            }
        }
        // The thread's last act, before it can be joined.
        std::lock_guard guard(callbackLock_);
        if (callback_) callback_->ScheduledPlaybackHasStopped();
    }

    std::shared_ptr<CardState> card_;
    const SimMode* mode_ = nullptr;
    // Guards the queue of frames and the one refusal.
    std::mutex lock_;
    // Keyed by slot; each entry owns one reference to its frame. Several frames may share a slot.
    std::multimap<std::int64_t, Frame*> scheduled_;
    bool refusedOnce_ = false;
    // Recursive, because a callback may replace or clear itself on the playout thread while
    // complete() already holds the lock.
    std::recursive_mutex callbackLock_;
    IDeckLinkVideoOutputCallback<Rev>* callback_ = nullptr;
    std::atomic<bool> audio_{false};
    std::atomic<bool> playing_{false};
    std::atomic<bool> stop_{false};
    std::int64_t scale_ = 25;
    std::int64_t startNs_ = 0;
    std::thread thread_;

};

// ------------------------------------------------------------ capture

class SimDisplayMode final : public Counted<IDeckLinkDisplayMode> {
public:
    // Keeps a reference to the row, so it must be given one from simModes().
    explicit SimDisplayMode(const SimMode& mode) : mode_(mode) {}
    HRESULT QueryInterface(const Guid&, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT GetName(Text* name) override {
        *name = text(mode_.name);
        return S_OK;
    }
    std::uint32_t GetDisplayMode() override { return mode_.code; }
    std::int64_t GetWidth() override { return mode_.width; }
    std::int64_t GetHeight() override { return mode_.height; }
    HRESULT GetFrameRate(std::int64_t* duration, std::int64_t* scale) override {
        *duration = mode_.duration;
        *scale = mode_.scale;
        return S_OK;
    }
    // Interlaced rows all report the upper field first.
    std::uint32_t GetFieldDominance() override {
        return mode_.interlaced ? bmdUpperFieldFirst : fourCC("prog");
    }

private:
    const SimMode& mode_;
};

template <class Rev>
class SimAudioPacket final : public Counted<IDeckLinkAudioInputPacket<Rev>> {
public:
    // Takes over interleaved pairs. The pointer from GetBytes is valid as long as the packet is,
    // so a receiver that wants the sound later needs its own reference.
    explicit SimAudioPacket(std::vector<std::int32_t> samples) : samples_(std::move(samples)) {}
    HRESULT QueryInterface(const Guid&, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Two values make one sample frame: 3840 values are 1920.
    std::int64_t GetSampleFrameCount() override { return std::int64_t(samples_.size() / 2); }
    HRESULT GetBytes(void** buffer) override {
        *buffer = samples_.data();
        return S_OK;
    }

private:
    std::vector<std::int32_t> samples_;
};

// Captures the card's signal. Calls set the mode and callback, StartStreams() launches the thread,
// and capture() looks at the settings anew on each tick, so mode, signal and pause can change
// while it runs.
template <class Rev>
class SimInput final : public Counted<IDeckLinkInput<Rev>> {
public:
    explicit SimInput(std::shared_ptr<CardState> card) : card_(std::move(card)) {}
    ~SimInput() override { halt(); }
    HRESULT QueryInterface(const Guid&, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Capture offers 8-bit YUV alone. Unlike the output, it also accepts the mode without a table
    // name.
    HRESULT DoesSupportVideoMode(std::uint32_t, std::uint32_t mode, std::uint32_t format, std::uint32_t,
                                 std::uint32_t, std::uint32_t* actual, bool* supported) override {
        *actual = mode;
        *supported = card_->supports(mode) && format == bmdFormat8BitYUV;
        return S_OK;
    }
    HRESULT EnableVideoInput(std::uint32_t mode, std::uint32_t, std::uint32_t flags) override {
        card_->call("EnableVideoInput");
        if (card_->fails("EnableVideoInput") || !modeByCode(mode)) return E_FAIL;
        // The capture thread may be running: a format change is usually answered by enabling the
        // new mode from inside the callback. The thread picks the mode up on its next tick.
        std::lock_guard guard(modeLock_);
        mode_ = modeByCode(mode);
        detection_ = (flags & bmdVideoInputEnableFormatDetection) != 0;
        // Forgets the last announced signal, so after a change of mode the same signal is
        // announced again if it still differs.
        announced_.clear();
        return S_OK;
    }
    HRESULT DisableVideoInput() override {
        card_->call("DisableVideoInput");
        halt();
        return S_OK;
    }
    // The format asked for isn't looked at; packets hold 48 kHz, 32-bit, two-channel sound.
    HRESULT EnableAudioInput(std::uint32_t, std::uint32_t, std::uint32_t) override {
        card_->call("EnableAudioInput");
        if (card_->fails("EnableAudioInput")) return E_FAIL;
        audio_ = true;
        return S_OK;
    }
    HRESULT DisableAudioInput() override {
        card_->call("DisableAudioInput");
        audio_ = false;
        return S_OK;
    }
    HRESULT SetCallback(IDeckLinkInputCallback<Rev>* callback) override {
        card_->call(callback ? "SetCallback" : "SetCallback(null)");
        // Waits for a running callback from another thread, as on the output side, and likewise
        // takes no reference.
        std::lock_guard guard(callbackLock_);
        callback_ = callback;
        return S_OK;
    }
    HRESULT StartStreams() override {
        card_->call("StartStreams");
        if (card_->fails("StartStreams")) return E_FAIL;
        // Cleared before the test below, so starting again after a pause resumes a thread that is
        // still running. EnableVideoInput() must have come first, as capture() uses its mode from
        // the first tick.
        paused_ = false;
        // Called again from inside a callback: the capture thread goes on.
        if (capturing_.exchange(true)) return S_OK;
        stop_ = false;
        thread_ = std::thread([this] { capture(); });
        return S_OK;
    }
    HRESULT StopStreams() override {
        card_->call("StopStreams");
        halt();
        return S_OK;
    }
    // The thread keeps ticking but delivers nothing, so the pattern and the sound skip ahead by
    // the length of the pause.
    HRESULT PauseStreams() override {
        paused_ = true;
        return S_OK;
    }
    HRESULT FlushStreams() override { return S_OK; }

private:
    void halt() {
        // Called from inside a callback, this changes nothing and the thread lives on. A receiver
        // can thus stop, enable another mode and start again while handling a format change,
        // without a second thread.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
            stop_ = true;
            thread_.join();
            // Cleared after the join, so a later start finds the old thread gone and may launch a
            // new one.
            capturing_ = false;
        }
    }

    void capture() {
        const std::int64_t start = nowNs();
        // A running sum rather than tick × duration, because the mode can change midway and
        // earlier frames keep the length they had.
        std::int64_t elapsedNs = 0;
        for (std::int64_t tick = 0; !stop_; ++tick) {
            const SimMode* mode;
            {
                std::lock_guard guard(modeLock_);
                mode = mode_;
            }
            sleepUntilNs(start + elapsedNs);
            // The time of the next frame, 40,000,000 ns later for 1080i50. It is added before the
            // pause test, so a pause doesn't hold back the clock.
            elapsedNs += mode->duration * 1'000'000'000 / mode->scale;
            if (paused_) continue;
            std::string signal;
            std::uint32_t signalFlags;
            bool extreme;
            {
                // Copied out so that the card's lock is free during the callback, which may make
                // calls that record themselves.
                std::lock_guard guard(card_->lock);
                signal = card_->signal;
                signalFlags = card_->signalFlags;
                extreme = card_->extremeAudio;
            }
            const SimMode* source = signal.empty() ? nullptr : modeByName(signal);
            // Held to the end of this tick, callbacks included; SetCallback(null) from another
            // thread thus can't return while a frame is being delivered.
            std::lock_guard guard(callbackLock_);
            if (!callback_) continue;
            // With detection on, a signal in another mode is announced once and no frames follow
            // until the mode is switched or the signal fits again. Comparing addresses works
            // because both pointers lead into the same table.
            if (source && source != mode && detection_) {
                if (announced_ != source->name) {
                    announced_ = source->name;
                    SimDisplayMode* display = new SimDisplayMode(*source);
                    callback_->VideoInputFormatChanged(1, display, signalFlags);
                    // The creator's reference; a receiver that keeps the mode must have added its
                    // own.
                    display->Release();
                }
                continue;
            }
            // Without detection a signal of another mode counts as no signal: with 1080p50 enabled
            // and 1080i50 coming in, frames still arrive at the enabled size but carry the flag.
            const bool noSource = !source || source != mode;
            // 8-bit YUV takes two bytes a pixel, so a row of 1920 pixels has 3840 bytes.
            auto* frame = new SimFrame<Rev>(mode->width, mode->height, mode->width * 2, bmdFormat8BitYUV,
                                            noSource ? bmdFrameHasNoInputSource : 0, false);
            // A pattern: each row's bytes carry the row and the frame number.
            auto& bytes = frame->bytes();
            // The byte wraps at 256: row 300 of frame 10 is filled with 310 & 255 = 54.
            for (std::int32_t y = 0; y < mode->height; ++y)
                std::memset(bytes.data() + std::size_t(y) * std::size_t(mode->width) * 2,
                            int((y + tick) & 0xFF), std::size_t(mode->width) * 2);
            SimAudioPacket<Rev>* packet = nullptr;
            if (audio_) {
                // 48 kHz: the samples of this frame on the exact grid.
                const std::int64_t from = tick * mode->duration * 48000 / mode->scale;
                // The end is the next frame's start, so rounding loses no sample. At 30000/1001
                // frames a second the limits are 0, 1601, 3203, 4804, 6406 and 8008, giving 1601
                // or 1602 samples a frame.
                const std::int64_t to = (tick + 1) * mode->duration * 48000 / mode->scale;
                std::vector<std::int32_t> samples(std::size_t(to - from) * 2);
                for (std::size_t i = 0; i < samples.size() / 2; ++i) {
                    // A ramp from which the position can be read back: sample 1000 is 256000 on
                    // the first channel and -256000 on the second. The extreme setting sends the
                    // limits of the type instead.
                    samples[2 * i] = extreme ? INT32_MAX : std::int32_t((from + std::int64_t(i)) << 8);
                    samples[2 * i + 1] = extreme ? INT32_MIN : -std::int32_t((from + std::int64_t(i)) << 8);
                }
                packet = new SimAudioPacket<Rev>(std::move(samples));
            }
            // The packet is null while sound is off, so the receiver must test it. Frame and
            // packet are released right after, and what it wants to keep needs AddRef.
            callback_->VideoInputFrameArrived(frame, packet);
            frame->Release();
            if (packet) packet->Release();
        }
    }

    std::shared_ptr<CardState> card_;
    // Guards the mode pointer between callers and the capture thread.
    std::mutex modeLock_;
    const SimMode* mode_ = nullptr;
    bool detection_ = false;
    std::string announced_;
    // Recursive for the same reason as in SimOutput: a callback may call SetCallback() on the
    // thread that already holds it.
    std::recursive_mutex callbackLock_;
    IDeckLinkInputCallback<Rev>* callback_ = nullptr;
    std::atomic<bool> audio_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> stop_{false};
    // Says that a capture thread exists, even a paused one.
    std::atomic<bool> capturing_{false};
    std::thread thread_;
};

// A card speaks one generation in each direction: set to Rev15's name, it refuses the interface
// ids of Rev16 and Rev14.
template <class Rev>
bool offer(const std::string& generation, const Guid& iid, const Guid& wanted) {
    return generation == Rev::name && iid == wanted;
}

template <class Rev>
IUnknown* makeOutput(const std::shared_ptr<CardState>& card) {
    return new SimOutput<Rev>(card);
}

// Apart from IUnknown, a match creates a new object whose first reference goes to the caller; two
// keyers of a card are separate objects over the same state. Pointers are cast to the exact
// interface before they become void*, because the caller casts back to that type. A part switched
// off in the settings falls through to E_NOINTERFACE.
HRESULT SimCard::QueryInterface(const Guid& iid, void** object) {
    *object = nullptr;
    const auto& c = card_;
    if (iid == IID_IUnknown) {
        AddRef();
        *object = static_cast<IDeckLink*>(this);
    } else if (iid == IID_IDeckLinkProfileAttributes && c->attributes) {
        *object = static_cast<IDeckLinkProfileAttributes*>(new SimAttributes(c));
    } else if (iid == IID_IDeckLinkStatus) {
        *object = static_cast<IDeckLinkStatus*>(new SimStatus(c));
    } else if (iid == IID_IDeckLinkConfiguration && c->configuration) {
        *object = static_cast<IDeckLinkConfiguration*>(new SimConfiguration(c));
    } else if (iid == IID_IDeckLinkKeyer && c->keyer) {
        *object = static_cast<IDeckLinkKeyer*>(new SimKeyer(c));
    } else if (offer<Rev16>(c->output, iid, Rev16::output)) {
        *object = static_cast<IDeckLinkOutput<Rev16>*>(static_cast<SimOutput<Rev16>*>(makeOutput<Rev16>(c)));
    } else if (offer<Rev15>(c->output, iid, Rev15::output)) {
        *object = static_cast<IDeckLinkOutput<Rev15>*>(static_cast<SimOutput<Rev15>*>(makeOutput<Rev15>(c)));
    } else if (offer<Rev14>(c->output, iid, Rev14::output)) {
        *object = static_cast<IDeckLinkOutput<Rev14>*>(static_cast<SimOutput<Rev14>*>(makeOutput<Rev14>(c)));
    } else if (offer<Rev16>(c->input, iid, Rev16::input)) {
        *object = static_cast<IDeckLinkInput<Rev16>*>(new SimInput<Rev16>(c));
    } else if (offer<Rev15>(c->input, iid, Rev15::input)) {
        *object = static_cast<IDeckLinkInput<Rev15>*>(new SimInput<Rev15>(c));
    } else if (offer<Rev14>(c->input, iid, Rev14::input)) {
        *object = static_cast<IDeckLinkInput<Rev14>*>(new SimInput<Rev14>(c));
    }
    return *object ? S_OK : E_NOINTERFACE;
}

// Null for an index outside the list; the sign is tested before the cast to unsigned. The returned
// pointer keeps the card alive even if the list is replaced meanwhile.
std::shared_ptr<CardState> cardAt(int index) {
    const auto all = cards();
    return index >= 0 && std::size_t(index) < all.size() ? all[std::size_t(index)] : nullptr;
}

} // namespace

// C linkage keeps the names unmangled and default visibility exports them, so they can be looked
// up by name in the loaded library.
#define QN_EXPORT extern "C" __attribute__((visibility("default")))

// The entry through which the driver's objects are made. Class and interface must fit together;
// another pair leaves null and returns E_NOINTERFACE. The caller owns the new object's one
// reference.
QN_EXPORT HRESULT qn_decklink_create_instance(const Guid& classId, const Guid& iid, void** object) {
    *object = nullptr;
    if (classId == CLSID_CDeckLinkIterator && iid == IID_IDeckLinkIterator) {
        *object = static_cast<IDeckLinkIterator*>(new SimIterator);
        return S_OK;
    }
    if (classId == CLSID_CDeckLinkAPIInformation && iid == IID_IDeckLinkAPIInformation) {
        *object = static_cast<IDeckLinkAPIInformation*>(new SimApiInformation);
        return S_OK;
    }
    return E_NOINTERFACE;
}

QN_EXPORT void qn_decklink_free_text(char* value) { std::free(value); }

// Test-only entries. The calls a card recorded, one a line, then forgotten.
QN_EXPORT int qn_decklink_sim_calls(int card, char* buffer, int size) {
    const auto c = cardAt(card);
    if (!c) return -1;
    std::string all;
    {
        std::lock_guard guard(c->lock);
        for (const auto& call : c->calls) all += call + "\n";
        c->calls.clear();
    }
    // Cuts the text to the buffer and terminates it. The full length is returned, so a result of
    // at least `size` shows that the text was cut; the calls are already forgotten by then.
    std::snprintf(buffer, std::size_t(size), "%s", all.c_str());
    return int(all.size());
}

// The last frame played out: its bytes (up to `size`), row bytes and how many were played.
QN_EXPORT std::int64_t qn_decklink_sim_last_frame(int card, std::uint8_t* buffer, std::int64_t size,
                                                  std::int64_t* rowBytes) {
    const auto c = cardAt(card);
    if (!c) return -1;
    std::lock_guard guard(c->lock);
    // A short buffer gets the beginning of the frame, and a size of 0 reads just the counters. The
    // result is the number of frames played, not of bytes copied.
    const std::size_t n = std::min<std::size_t>(std::size_t(size), c->lastFrame.size());
    if (n > 0) std::memcpy(buffer, c->lastFrame.data(), n);
    *rowBytes = c->lastFrameRowBytes;
    return c->framesPlayed;
}

// The scheduled sound blocks: stream time, count, first and last sample pairs.
QN_EXPORT int qn_decklink_sim_audio(int card, AudioBlockRecord* records, int size) {
    const auto c = cardAt(card);
    if (!c) return -1;
    std::lock_guard guard(c->lock);
    // When more blocks were recorded than fit, the latest are given, oldest of them first: with
    // 500 records and room for 100, the last 100. They stay recorded until cleared.
    const int n = std::min(size, int(c->audio.size()));
    std::copy(c->audio.end() - n, c->audio.end(), records);
    return n;
}

QN_EXPORT void qn_decklink_sim_clear_audio(int card) {
    if (const auto c = cardAt(card)) {
        std::lock_guard guard(c->lock);
        c->audio.clear();
    }
}

// The input signal ("" for none) and its detection flags.
QN_EXPORT void qn_decklink_sim_set_signal(int card, const char* signal, std::uint32_t flags) {
    // The capture thread reads both values on its next tick. A null signal means none, and either
    // spelling of a mode's name works.
    if (const auto c = cardAt(card)) {
        std::lock_guard guard(c->lock);
        c->signal = signal ? signal : "";
        c->signalFlags = flags;
    }
}

QN_EXPORT void qn_decklink_sim_extreme_audio(int card, bool on) {
    if (const auto c = cardAt(card)) {
        std::lock_guard guard(c->lock);
        c->extremeAudio = on;
    }
}

// The keyer's level (-1 never set) and whether it is enabled.
QN_EXPORT std::int64_t qn_decklink_sim_keyer(int card, bool* enabled) {
    // A missing card also gives -1, but then the enabled value isn't written.
    const auto c = cardAt(card);
    if (!c) return -1;
    std::lock_guard guard(c->lock);
    *enabled = c->keyerEnabled;
    return c->keyerLevel;
}

// The card's 3G-SDI level and how often settings were written.
QN_EXPORT int qn_decklink_sim_level(int card, bool* levelA) {
    const auto c = cardAt(card);
    if (!c) return -1;
    std::lock_guard guard(c->lock);
    *levelA = c->levelA;
    return c->writes;
}


// Replaces the cards with those of a JSON text (as in the QN_DECKLINK_SIM file).
QN_EXPORT void qn_decklink_sim_load(const char* json) {
    // Parsed before the lock is taken, so the list is held just for the swap. Objects already
    // handed out keep their old cards, while the test entries now see the new ones, whose records
    // are empty.
    auto list = parseCards(json ? json : "");
    std::lock_guard guard(cardsLock);
    cardList() = std::move(list);
}

// The frame slot the card's playout has reached, -1 before playback.
QN_EXPORT std::int64_t qn_decklink_sim_position(int card) {
    const auto c = cardAt(card);
    if (!c) return -1;
    std::lock_guard guard(c->lock);
    if (c->playStartNs < 0) return -1;
    // Elapsed time in whole frames: at 60000/1001 frames a second, one second gives 59. It uses
    // the clock rather than the thread's progress, so it doesn't show whether the thread has kept
    // up.
    return (nowNs() - c->playStartNs) * c->playScale / c->playDuration / 1'000'000'000;
}

// The frame slot of the latest frame the card took, -1 before any.
QN_EXPORT std::int64_t qn_decklink_sim_last_scheduled(int card) {
    const auto c = cardAt(card);
    if (!c) return -1;
    std::lock_guard guard(c->lock);
    // The slot of the frame taken most recently, which isn't the highest one if frames are
    // scheduled out of order.
    return c->lastScheduled;
}
