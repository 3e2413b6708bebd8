/*
 * Paces one channel and hands picture and sound to its outputs, tick by tick, until running turns
 * false. run() starts the outputs, then lets the first running clock output set the pace, or
 * FrameClock when there is none. A tick composes the program surface, shows it in windows and
 * views, and calls deliver(), which converts the picture and then sends the sound. When an output
 * wants interlace, ticks come as field 0 and field 1, and such outputs are served at field 1.
 * Calls into outputs run inside guarded(), so one that throws is dropped until retries() starts it
 * again.
 */
#include <qn/channel/RenderLoop.h>

#include <algorithm>
#include <cmath>

#include <qn/capture/FrameSurface.h>
#include <qn/channel/WindowOutput.h>
#include <qn/scanout/AudioFifo.h>
#include <qn/scanout/MmcssScope.h>
#include <qn/web/Log.h>

namespace qn::channel {
namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

double msBetween(TimePoint from, TimePoint to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// One conversion to run in this tick. Outputs with the same surface and an equal format share it,
// so the picture is converted once for all of them.
struct ConvertGroup {
    capture::FrameSurface* surface;
    scanout::FrameFormat format;
};

// The plan, states_ and surfaces_ use the index of the slot, so slots_ must keep its size and
// order while run() is active. Members are built in the order of their declaration: s_ must come
// before time_, and time_ before clock_, because each is built from the one before.
class RenderLoop {
public:
    RenderLoop(RenderSetup setup, std::vector<OutputSlot>& slots, const std::atomic<bool>& running,
               ChannelStatistics& stats)
        : s_(std::move(setup)), slots_(slots), running_(running), stats_(stats),
          time_(s_.time ? *s_.time : scanout::steadyTimeSource()),
          clock_(s_.mode.rate.num, s_.mode.rate.den, time_) {
        // Gives every slot a plan entry, so s_.plan[i] can be read without a bounds check.
        s_.plan.resize(slots_.size());
    }

    void run();

private:
    bool isRunning(std::size_t i) const { return states_[i] == scanout::OutputRunning; }
    capture::FrameSurface* surfaceFor(std::size_t i) const { return surfaces_[i]; }
    // The interlaced mode applies when the plan wants it and the setup has one; otherwise the
    // output starts in the common mode.
    const scanout::VideoMode& modeFor(std::size_t i) const {
        return s_.plan[i].wantsInterlaced && s_.interlacedMode ? *s_.interlacedMode : s_.mode;
    }
    void refreshStates();
    // Runs one call into output i; a throw drops the output from the tick
    // and, until the retry starts it again, from every tick after it.
    template <typename Call>
    bool guarded(std::size_t i, Call&& call);
    void dropOutput(std::size_t i, const std::string& error);
    bool dropped(std::size_t i) const { return slots_[i].fault && slots_[i].fault->failed(); }
    std::int32_t stateOf(std::size_t i);
    void composeField(int field);
    void presentWindows(int field);
    void sendBeginFrame(TimePoint tickTime);
    void deliver(int field);
    scanout::FrameFormat adjustedFormat(std::size_t i) const;
    void statistics(TimePoint now);
    void retries(TimePoint now);
    TimePoint softwareTickTime() const;

    RenderSetup s_;
    std::vector<OutputSlot>& slots_;
    const std::atomic<bool>& running_;
    ChannelStatistics& stats_;
    scanout::TimeSource& time_;
    scanout::FrameClock clock_;

    std::vector<std::int32_t> states_;
    std::vector<capture::FrameSurface*> surfaces_;
    struct Window {
        std::size_t slot;
        WindowOutput* window;
        capture::FrameSurface* surface;
    };
    std::vector<Window> windows_;
    std::vector<std::pair<std::shared_ptr<capture::WindowPresenter>, bool>> views_; // (view, is preview)
    // The presenters version that views_ was copied from; a different number makes
    // presentWindows() copy again.
    std::uint64_t viewsVersion_ = 0;
    // True when an output that takes video shows the preview. It turns on the preview's field
    // copies and the silent sound blocks.
    bool anyPreview_ = false;
    // Taken from the plan, not from what is running, so ticks keep alternating fields even while
    // the interlaced output is down.
    bool anyInterlaced_ = false;

    // Counts ticks, skipped ones included, and numbers the sound blocks. An interlaced frame spans
    // two ticks, hence tick_ / 2 for it.
    std::uint64_t tick_ = 0;
    // Ticks missed since the last delivery, whose sound is still owed.
    std::int64_t pendingSkipped_ = 0;
    // Kept between ticks so that their memory is reused. The interlaced pair gathers the sound of
    // both fields.
    std::vector<float> left_, right_, interlacedLeft_, interlacedRight_, silence_;
    std::vector<ConvertGroup> groups_;

    // Per-second counters and timers.
    std::uint64_t deliveries_ = 0;
    double maxWorkMs_ = 0.0;
    double maxLateMs_ = 0.0;
    float peakLeft_ = 0.0f;
    float peakRight_ = 0.0f;
    std::uint64_t lastFrameCount_ = 0;
    TimePoint lastStats_{};
    TimePoint lastRetry_{};
    std::optional<TimePoint> lastWarning_;
    double lastWorkMs_ = 0.0, lastConvertMs_ = 0.0, lastPushMs_ = 0.0, lastAudioMs_ = 0.0;
};

template <typename Call>
bool RenderLoop::guarded(std::size_t i, Call&& call) {
    try {
        call();
        return true;
    } catch (const std::exception& e) {
        dropOutput(i, e.what());
    } catch (...) {
        dropOutput(i, "unknown exception");
    }
    return false;
}

// The fault outlives the tick and keeps the output out. A slot without one is out only until the
// next refreshStates() asks it again.
void RenderLoop::dropOutput(std::size_t i, const std::string& error) {
    if (i < states_.size()) states_[i] = scanout::OutputError;
    if (slots_[i].fault) slots_[i].fault->set(error);
    logError("[{}] output {} failed: {}", s_.channelId, s_.plan[i].outputId, error);
}

// A dropped output reports an error without being called. One that throws here is dropped on the
// spot and reports an error too.
std::int32_t RenderLoop::stateOf(std::size_t i) {
    if (dropped(i)) return scanout::OutputError;
    std::int32_t state = scanout::OutputError;
    guarded(i, [&] { state = slots_[i].output->status().state; });
    return state;
}

void RenderLoop::refreshStates() {
    for (std::size_t i = 0; i < slots_.size(); ++i) states_[i] = stateOf(i);
}

scanout::FrameFormat RenderLoop::adjustedFormat(std::size_t i) const {
    scanout::FrameFormat format = slots_[i].output->frameFormat();
    format.interlaced = false;
    format.flicker = 0.0f;
    // Both fields are set here, whatever the output filled in, because formats are compared for
    // grouping. The flicker value is an atomic that applyLiveSettings() can change while the loop
    // runs.
    if (s_.plan[i].wantsInterlaced) {
        format.interlaced = true;
        format.flicker = slots_[i].flicker ? slots_[i].flicker->load(std::memory_order_relaxed) : 0.0f;
    }
    return format;
}

void RenderLoop::presentWindows(int field) {
    for (auto& w : windows_)
        if (!dropped(w.slot)) guarded(w.slot, [&] { w.window->present(*w.surface, field); });
    if (!s_.presenters) return;
    // Read before the lock is taken. If the views change in between, the copy is newer than the
    // number kept, and the next tick simply copies again.
    const std::uint64_t version = s_.presenters->version.load();
    if (version != viewsVersion_) {
        std::lock_guard lock(s_.presenters->mutex);
        views_.clear();
        for (const auto& [name, view] : s_.presenters->views) {
            if (!view) continue;
            if (name == "program") views_.emplace_back(view, false);
            else if (name == "preview") views_.emplace_back(view, true);
        }
        viewsVersion_ = version;
        // Stored after the old pointers were cleared, so it tells that this loop holds no view
        // from before that version.
        s_.presenters->taken.store(version);
    }
    for (auto& [view, isPreview] : views_) {
        if (!view->isVisible()) continue;
        // composeField() fills the preview's fields only when anyPreview_ is set; without that the
        // view is shown with -1, as in a progressive tick.
        if (isPreview && s_.preview) view->present(*s_.preview, anyPreview_ ? field : -1);
        else if (!isPreview) view->present(*s_.program, field);
    }
}

void RenderLoop::composeField(int field) {
    if (s_.frameSync) s_.frameSync->pick(*s_.program, field);
    // compose() must have its turn first: when it draws, the field is already complete, and a
    // plain copy after it would overwrite the layers.
    if (!s_.mediaLayers || !s_.mediaLayers->compose(*s_.program, field)) s_.program->copyToField(field);
    if (anyPreview_ && s_.preview) s_.preview->copyToField(field);
    presentWindows(field);
}

void RenderLoop::sendBeginFrame(TimePoint tickTime) {
    if (s_.beginFrame) s_.beginFrame(tickTime);
}

// Serves one tick: video first, then the sound. field is -1 when no output wants interlace,
// otherwise 0 or 1.
void RenderLoop::deliver(int field) {
    const TimePoint start = time_.now();
    refreshStates();
    // Input that is already interlaced gets no flicker filter, whatever value the output has set.
    const bool flickerOn = !(s_.frameSync && s_.frameSync->stats().inputInterlaced);

    groups_.clear();
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        auto& out = *slots_[i].output;
        if (!isRunning(i)) continue;
        bool converted = false;
        scanout::FrameFormat format;
        if (!guarded(i, [&] {
                converted = out.wantsVideo() && !out.isIdle();
                if (converted) format = adjustedFormat(i);
            }))
            continue;
        if (!converted) continue;
        // An interlaced output takes a frame woven from both fields, so it must wait until field 1
        // has been composed too.
        if (s_.plan[i].wantsInterlaced && field != 1) continue;
        const bool known = std::any_of(groups_.begin(), groups_.end(), [&](const ConvertGroup& g) {
            return g.surface == surfaceFor(i) && g.format == format;
        });
        if (!known) groups_.push_back({surfaceFor(i), format});
    }

    double pushMs = 0.0;
    for (const auto& group : groups_) {
        const bool interlacedGroup = group.format.interlaced;
        scanout::ConvertOptions options;
        options.weave = interlacedGroup;
        options.flicker = flickerOn ? group.format.flicker : 0.0f;
        // A woven group takes both fields and passes -1; a progressive one takes the field of this
        // tick.
        options.field = interlacedGroup ? -1 : field;
        const std::uint64_t frameNumber = interlacedGroup ? tick_ / 2 : tick_;
        group.surface->convert(
            group.format, frameNumber,
            [&](const scanout::FrameView& view) {
                const TimePoint pushStart = time_.now();
                for (std::size_t i = 0; i < slots_.size(); ++i) {
                    // Tested again because an output may have been dropped by an earlier send in
                    // this very tick.
                    if (surfaceFor(i) != group.surface || !isRunning(i)) continue;
                    auto& out = *slots_[i].output;
                    guarded(i, [&] {
                        if (out.wantsVideo() && adjustedFormat(i) == group.format) out.sendVideo(view);
                    });
                }
                pushMs += msBetween(pushStart, time_.now());
            },
            options);
    }
    const TimePoint converted = time_.now();
    const double convertTotalMs = msBetween(start, converted);

    // The sound of skipped ticks goes out with this one, so it stays continuous.
    std::int64_t samples = 0;
    // Adds up the samples of the current tick and the skipped ones. At 50 ticks a second with
    // tick_ 100 and 2 skipped, that is 3 * 960 = 2880 samples; tick_ then moves to 102, the number
    // on the block.
    for (std::int64_t k = 0; k <= pendingSkipped_; ++k)
        samples += scanout::samplesOfFrame(static_cast<std::int64_t>(tick_) + k, s_.mode.rate);
    tick_ += static_cast<std::uint64_t>(pendingSkipped_);
    pendingSkipped_ = 0;
    const auto n = static_cast<std::size_t>(samples);
    left_.resize(n);
    right_.resize(n);
    float* buffers[2] = {left_.data(), right_.data()};
    if (s_.audio) s_.audio->read(buffers, static_cast<std::int32_t>(n));
    else {
        std::fill(left_.begin(), left_.end(), 0.0f);
        std::fill(right_.begin(), right_.end(), 0.0f);
    }
    for (std::size_t k = 0; k < n; ++k) {
        peakLeft_ = std::max(peakLeft_, std::fabs(left_[k]));
        peakRight_ = std::max(peakRight_, std::fabs(right_[k]));
    }

    const float* programChannels[2] = {left_.data(), right_.data()};
    scanout::AudioBlock block{programChannels, 2, static_cast<std::int32_t>(n), 48000, tick_};
    scanout::AudioBlock twin = block;
    const float* silentChannels[2] = {nullptr, nullptr};
    if (anyPreview_) {
        // The buffer only grows and holds zeros. The pointers are taken after the resize, since
        // growing can move the data.
        if (silence_.size() < n) silence_.resize(n, 0.0f);
        silentChannels[0] = silentChannels[1] = silence_.data();
        twin.channels = silentChannels;
    }
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (s_.plan[i].wantsInterlaced || !isRunning(i)) continue;
        // An output on the preview gets silence of the same length and number, so its sound timing
        // runs on without carrying program audio.
        guarded(i, [&] { slots_[i].output->sendAudio(surfaceFor(i) != s_.program.get() ? twin : block); });
    }
    // Collected in both fields and sent at field 1: at 50 ticks a second, 960 + 960 = 1920 samples
    // for one interlaced frame.
    if (anyInterlaced_) {
        interlacedLeft_.insert(interlacedLeft_.end(), left_.begin(), left_.end());
        interlacedRight_.insert(interlacedRight_.end(), right_.begin(), right_.end());
    }
    if (field == 1) {
        const std::size_t m = interlacedLeft_.size();
        const float* frameChannels[2] = {interlacedLeft_.data(), interlacedRight_.data()};
        scanout::AudioBlock frameBlock{frameChannels, 2, static_cast<std::int32_t>(m), 48000, tick_ / 2};
        scanout::AudioBlock frameTwin = frameBlock;
        const float* frameSilence[2] = {nullptr, nullptr};
        if (anyPreview_) {
            if (silence_.size() < m) silence_.resize(m, 0.0f);
            frameSilence[0] = frameSilence[1] = silence_.data();
            frameTwin.channels = frameSilence;
        }
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (!s_.plan[i].wantsInterlaced || !isRunning(i)) continue;
            guarded(i, [&] { slots_[i].output->sendAudio(surfaceFor(i) != s_.program.get() ? frameTwin : frameBlock); });
        }
        // Emptied even when no interlaced output is running, or the sound would pile up and go out
        // late once one starts.
        interlacedLeft_.clear();
        interlacedRight_.clear();
    }
    const TimePoint end = time_.now();
    lastPushMs_ = pushMs;
    // The sends run inside the conversion callback, so their time is taken out to leave the
    // conversion alone.
    lastConvertMs_ = convertTotalMs - pushMs;
    lastAudioMs_ = msBetween(converted, end);

    const double previous = stats_.convertMs.load(std::memory_order_relaxed);
    // A running average that gives the new tick a tenth of the weight: 4 ms before and 14 ms now
    // make 5 ms. It covers the sound as well.
    stats_.convertMs.store(0.1 * msBetween(start, end) + 0.9 * previous, std::memory_order_relaxed);
    ++tick_;
    stats_.framesRendered.fetch_add(1, std::memory_order_relaxed);
    ++deliveries_;
}

void RenderLoop::statistics(TimePoint now) {
    const double elapsed = std::chrono::duration<double>(now - lastStats_).count();
    // Rates are divided by the real elapsed time, not by one second, as the check comes once per
    // tick and can be late.
    if (elapsed < 1.0) return;
    stats_.outputFps.store(static_cast<double>(deliveries_) / elapsed);
    const std::uint64_t frames = s_.program->frameCount();
    if (s_.frameSync) stats_.browserFps.store(s_.frameSync->stats().inputFps);
    else stats_.browserFps.store(static_cast<double>(frames - lastFrameCount_) / elapsed);
    stats_.gpuLate.store(s_.program->lateReadbacks());
    stats_.peakLeft.store(peakLeft_);
    stats_.peakRight.store(peakRight_);
    // Peaks and the two maxima start over, so each report covers its own interval.
    peakLeft_ = peakRight_ = 0.0f;
    // Samples to milliseconds at 48000 Hz: 960 samples are 20 ms.
    stats_.bufferMs.store(s_.audio ? s_.audio->fill() * 1000 / 48000 : 0);
    stats_.maxWorkMs.store(maxWorkMs_);
    stats_.maxLateMs.store(maxLateMs_);
    maxWorkMs_ = maxLateMs_ = 0.0;
    deliveries_ = 0;
    lastFrameCount_ = frames;
    lastStats_ = now;
}

// More than ten seconds after the last pass, starts again what was dropped or reports an error,
// then lets the input retry.
void RenderLoop::retries(TimePoint now) {
    if (now - lastRetry_ <= std::chrono::seconds(10)) return;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const bool wasDropped = dropped(i);
        if (!wasDropped && stateOf(i) != scanout::OutputError) continue;
        if (!wasDropped && dropped(i)) continue; // just dropped: its retry comes with the next pass
        logInfo("[{}] retrying output {}", s_.channelId, s_.plan[i].outputId);
        // Cleared before the start, because a start that throws sets the fault anew and a later
        // clear would hide it.
        if (slots_[i].fault) slots_[i].fault->clear();
        guarded(i, [&] { slots_[i].output->start(modeFor(i)); });
    }
    if (s_.retryInput) s_.retryInput();
    lastRetry_ = now;
}

// The planned time of the current tick, not the moment the thread woke, so wake-up jitter does not
// reach the begin frames.
TimePoint RenderLoop::softwareTickTime() const {
    const std::int64_t num = clock_.numerator();
    const std::int64_t den = clock_.denominator();
    const std::int64_t count = clock_.count();
    // count * den / num seconds, split to stay exact without overflow.
    const std::int64_t whole = count * den / num;
    // At 50/1 and count 125, whole is 2 and rest is 25, which makes 500000000 ns: 2.5 s after the
    // start.
    const std::int64_t rest = count * den % num;
    return clock_.start() + std::chrono::seconds(whole) + std::chrono::nanoseconds(rest * 1'000'000'000 / num);
}

void RenderLoop::run() {
    std::optional<scanout::MmcssScope> playback;
    if (s_.playbackClass) playback.emplace(s_.channelId);

    const std::size_t count = slots_.size();
    // Must have its full size before the first guarded call, since dropOutput() writes the state
    // by index.
    states_.assign(count, scanout::OutputStopped);
    for (std::size_t i = 0; i < count; ++i) {
        if (slots_[i].fault) slots_[i].fault->clear();
        // An output that is already running is left alone, so it can carry on from an earlier run
        // that did not stop it.
        if (stateOf(i) != scanout::OutputRunning && !dropped(i))
            guarded(i, [&] { slots_[i].output->start(modeFor(i)); });
        anyInterlaced_ = anyInterlaced_ || s_.plan[i].wantsInterlaced;
    }

    // Restarted after the outputs have started; otherwise a slow start would count as missed
    // ticks.
    clock_.restart();
    lastStats_ = lastRetry_ = time_.now();
    lastFrameCount_ = s_.program->frameCount();

    surfaces_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        bool wantsVideo = false;
        guarded(i, [&] { wantsVideo = slots_[i].output->wantsVideo(); });
        // An output without video stays on the program even if its plan names the preview; on the
        // preview surface deliver() would send it silence.
        const bool preview = s_.preview && s_.plan[i].previewPicture && wantsVideo;
        surfaces_[i] = preview ? s_.preview.get() : s_.program.get();
        anyPreview_ = anyPreview_ || preview;
        if (s_.plan[i].window) windows_.push_back({i, s_.plan[i].window, surfaces_[i]});
    }
    // One tick of sound plus 960 samples, which is 20 ms at 48000 Hz. At 50 ticks a second the
    // target is 1920 samples, or 40 ms.
    if (s_.audio) s_.audio->setTarget(scanout::samplesOfFrame(0, s_.mode.rate) + 960);

    bool previousByOutput = false;
    int field = 0;
    while (running_.load()) {
        // The first running clock output in slot order paces this tick.
        std::size_t clockSlot = count;
        // Chosen anew in every pass, so the pace moves to another output or to FrameClock as soon
        // as the current one fails, and back when it returns.
        for (std::size_t i = 0; i < count; ++i) {
            if (dropped(i)) continue;
            bool clock = false;
            guarded(i, [&] { clock = slots_[i].output->isClock(); });
            if (clock && stateOf(i) == scanout::OutputRunning) {
                clockSlot = i;
                break;
            }
        }

        int deliverField = -1;
        TimePoint tickTime;
        if (clockSlot < count) {
            bool ready = false;
            guarded(clockSlot, [&] { ready = slots_[clockSlot].output->waitReady(100); });
            // A wait that threw ends up here too; that output is dropped by now and the next pass
            // skips it.
            if (!ready) continue; // the loop re-checks `running`
            if (!running_.load()) break;
            tickTime = time_.now();
            // An interlaced clock output is ready once per frame, which makes two ticks. Field 0
            // is delivered here; field 1 is composed one tick duration later and goes out through
            // the common deliver() below.
            if (s_.plan[clockSlot].wantsInterlaced) {
                const TimePoint t = tickTime;
                composeField(0);
                sendBeginFrame(t);
                deliver(0);
                // Counted from the time before the work, so composing and delivering field 0 do
                // not stretch the gap between the fields.
                clock_.sleepUntil(t + std::chrono::nanoseconds(clock_.frameDuration()));
                composeField(1);
                tickTime = time_.now();
                sendBeginFrame(tickTime);
                deliverField = 1;
            } else if (anyInterlaced_) {
                composeField(field);
                sendBeginFrame(tickTime);
                deliverField = field;
                field ^= 1;
            }
            previousByOutput = true;
        } else {
            // FrameClock did not advance while an output set the pace. Starting it over keeps that
            // time from counting as skipped ticks, and the fields begin with 0 again.
            if (previousByOutput) {
                clock_.restart();
                field = 0;
            }
            previousByOutput = false;
            const std::int64_t skipped = clock_.waitNextFrame();
            if (skipped > 0) {
                stats_.framesSkipped.fetch_add(static_cast<std::uint64_t>(skipped), std::memory_order_relaxed);
                // Missed ticks get no picture of their own; deliver() adds their sound to the next
                // block.
                pendingSkipped_ += skipped;
                const TimePoint now = time_.now();
                // One warning in ten seconds at most, while framesSkipped counts them all. The
                // times shown are those of the tick before.
                if (!lastWarning_ || now - *lastWarning_ > std::chrono::seconds(10)) {
                    logWarn("[{}] output fell {} tick(s) behind: previous tick took {:.1f} ms (GPU convert {:.1f}, "
                            "output push {:.1f}, audio {:.1f}); audio kept continuous",
                            s_.channelId, skipped, lastWorkMs_, lastConvertMs_, lastPushMs_, lastAudioMs_);
                    lastWarning_ = now;
                }
            }
            if (!running_.load()) break;
            maxLateMs_ = std::max(maxLateMs_, std::chrono::duration<double, std::milli>(clock_.lateness()).count());
            tickTime = softwareTickTime();
            if (anyInterlaced_) {
                composeField(field);
                sendBeginFrame(tickTime);
                deliverField = field;
                field ^= 1;
            }
        }
        stats_.clockIsOutput.store(clockSlot < count ? 1 : 0, std::memory_order_relaxed);

        const TimePoint t0 = time_.now();
        if (anyInterlaced_) {
            deliver(deliverField);
        } else {
            // Without interlaced outputs the picture goes into field 0, and windows and outputs
            // are told -1. The begin frame follows the delivery here, but carries the tick time
            // taken before the work, so a slow delivery does not shift it.
            if (s_.frameSync) s_.frameSync->pick(*s_.program, 0);
            if (!s_.mediaLayers || !s_.mediaLayers->compose(*s_.program, 0)) s_.program->copyToField(0);
            presentWindows(-1);
            deliver(-1);
            sendBeginFrame(tickTime);
        }
        const TimePoint t1 = time_.now();
        lastWorkMs_ = msBetween(t0, t1);
        maxWorkMs_ = std::max(maxWorkMs_, lastWorkMs_);

        statistics(t1);
        retries(t1);
    }

    // Outputs not marked for stopping are left running for whoever takes over the slots.
    for (std::size_t i = 0; i < count; ++i)
        if (slots_[i].stopRequested) guarded(i, [&] { slots_[i].output->stop(); });
    // Zeroed so that a stopped channel does not go on showing its last rates.
    stats_.outputFps.store(0.0);
    stats_.browserFps.store(0.0);
    stats_.gpuLate.store(0);
}

} // namespace

// Runs the loop on the calling thread and returns once running is false. The loop works on the
// caller's slots and stats by reference.
void runRenderLoop(RenderSetup setup, std::vector<OutputSlot>& slots, const std::atomic<bool>& running,
                   ChannelStatistics& stats) {
    RenderLoop loop(std::move(setup), slots, running, stats);
    loop.run();
}

} // namespace qn::channel
