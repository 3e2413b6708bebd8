// A stand-in NDI runtime for the tests, loaded through the real loader. Senders
// listen on loopback and announce themselves in a folder shared by one test's
// processes; receivers and finders read that folder and speak to the senders
// over TCP on 127.0.0.1.

#include <qn/scanout/NdiLib.h>

#include "Wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace qn::nditest;

namespace {

std::atomic<int> loadCount{0};
struct Sender;
std::atomic<Sender*> lastSender{nullptr};

[[noreturn]] void faulty(const char* what) {
    std::fprintf(stderr, "test NDI runtime: %s\n", what);
    std::abort();
}

fs::path folder() {
    if (const char* dir = std::getenv("QN_NDI_TEST_FOLDER"); dir && *dir) return dir;
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) return fs::path(dir) / "qn-ndi-test";
    return fs::temp_directory_path() / ("qn-ndi-test-" + std::to_string(::getuid()));
}

// The groups of a text ("a,b"); none means the public group.
std::set<std::string> groupsOf(const char* text) {
    std::set<std::string> groups;
    std::string item;
    for (const char* p = text ? text : "";; ++p) {
        if (*p == ',' || *p == 0) {
            item.erase(0, item.find_first_not_of(' '));
            item.erase(item.find_last_not_of(' ') + 1);
            if (!item.empty()) groups.insert(item);
            item.clear();
            if (*p == 0) break;
        } else {
            item.push_back(*p);
        }
    }
    if (groups.empty()) groups.insert("public");
    return groups;
}

struct Announced {
    std::string name;
    std::string url;
    std::set<std::string> groups;
};

std::vector<Announced> announced() {
    std::vector<Announced> sources;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder(), ec)) {
        if (entry.path().extension() != ".source") continue;
        std::ifstream in(entry.path());
        Announced source;
        std::string groups;
        if (std::getline(in, source.name) && std::getline(in, groups) && std::getline(in, source.url)) {
            source.groups = groupsOf(groups.c_str());
            sources.push_back(std::move(source));
        }
    }
    std::sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a.url < b.url; });
    return sources;
}

bool shareGroup(const std::set<std::string>& a, const std::set<std::string>& b) {
    return std::any_of(a.begin(), a.end(), [&](const std::string& g) { return b.count(g) > 0; });
}

int listenLoopback(std::string& url) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    url = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    return fd;
}

// Reads one message; aborts when the peer sent something that is not one.
bool readMessage(int fd, Header& header, std::vector<std::uint8_t>& payload, int timeoutMs) {
    if (!readAll(fd, &header, sizeof header, timeoutMs)) return false;
    if (header.magic != kMagic || header.bytes > kMaxPayload) faulty("a peer sent a malformed header");
    payload.resize(std::size_t(header.bytes));
    if (!readAll(fd, payload.data(), payload.size(), 2000)) return false;
    if (checksum(payload.data(), payload.size()) != header.check) faulty("a frame arrived damaged");
    return true;
}

// ---------------------------------------------------------------- sender

struct Peer {
    int fd = -1;
    std::size_t listener = 0;
    bool program = false;
    bool preview = false;
};

struct Listener {
    int fd = -1;
    std::string url;
    bool refuse = false; // answers queries, turns receivers away
};

struct Sender {
    std::string name;
    std::string groups;
    fs::path file;
    int wakeFd = -1;
    std::thread thread;

    std::mutex io; // peers, listeners and every write to a peer
    std::vector<Listener> listeners;
    std::vector<Peer> peers;
    std::vector<std::string> receiverNames; // of every receiver that came, in order

    std::mutex frameLock;
    std::condition_variable frameDone;
    bool busy = false; // the held frame is being sent
    bool paused = false;
    int waiting = 0; // callers of send_send_video_async_v2 waiting for the held frame
    NDIlib_video_frame_v2_t frame{};
    bool forge = false;
    std::int32_t forged[3]{};
    std::atomic<bool> stop{false};

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }
    void run();
    void accept(std::size_t listener);
    void transmit(const NDIlib_video_frame_v2_t& video, const std::int32_t* forgedValues);
    void broadcast(const Header& header, const std::uint8_t* data);
};

std::size_t videoBytes(const NDIlib_video_frame_v2_t& frame) {
    std::size_t bytes = std::size_t(frame.yres) * std::size_t(frame.line_stride_in_bytes);
    if (frame.FourCC == NDIlib_FourCC_video_type_UYVA) bytes += std::size_t(frame.yres) * std::size_t(frame.xres);
    return bytes;
}

void Sender::broadcast(const Header& header, const std::uint8_t* data) {
    std::lock_guard guard(io);
    for (auto& peer : peers)
        if (peer.fd >= 0 && !sendMessage(peer.fd, header, data)) ::shutdown(peer.fd, SHUT_RDWR);
}

void Sender::transmit(const NDIlib_video_frame_v2_t& video, const std::int32_t* forgedValues) {
    Header header;
    header.type = kVideo;
    header.bytes = videoBytes(video);
    header.values[0] = video.xres;
    header.values[1] = video.yres;
    header.values[2] = std::int32_t(video.FourCC);
    header.values[3] = video.frame_rate_N;
    header.values[4] = video.frame_rate_D;
    header.values[5] = video.frame_format_type;
    header.values[6] = video.line_stride_in_bytes;
    header.timecode = video.timecode;
    if (forgedValues) {
        // A faulty sender's frame: the receiver hands it on unchecked.
        header.values[0] = forgedValues[0];
        header.values[1] = forgedValues[1];
        header.values[6] = forgedValues[2];
        header.values[7] = 1;
    }
    // Read straight from the caller's buffer: it is ours until the next send.
    broadcast(header, video.p_data);
}

void Sender::accept(std::size_t index) {
    const int fd = ::accept4(listeners[index].fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    Header header;
    std::vector<std::uint8_t> payload;
    if (!readMessage(fd, header, payload, 1000)) {
        ::close(fd);
        return;
    }
    if (header.type == kQuery) {
        Header answer;
        answer.type = kName;
        answer.bytes = name.size();
        sendMessage(fd, answer, name.data());
        ::close(fd);
        return;
    }
    std::lock_guard guard(io);
    if (header.type != kHello || listeners[index].refuse) {
        ::close(fd);
        return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    peers.push_back(Peer{fd, index});
    receiverNames.emplace_back(payload.begin(), payload.end());
}

void Sender::run() {
    std::vector<pollfd> fds;
    std::vector<int> peerFds;
    while (!stop) {
        fds.clear();
        peerFds.clear();
        fds.push_back({wakeFd, POLLIN, 0});
        std::size_t listenerCount;
        {
            std::lock_guard guard(io);
            listenerCount = listeners.size();
            for (const auto& listener : listeners) fds.push_back({listener.fd, POLLIN, 0});
            for (const auto& peer : peers) {
                fds.push_back({peer.fd, POLLIN, 0});
                peerFds.push_back(peer.fd);
            }
        }
        if (::poll(fds.data(), fds.size(), 100) < 0) continue;
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wakeFd, &count, sizeof count);
            std::unique_lock lock(frameLock);
            if (busy && !paused) {
                const NDIlib_video_frame_v2_t held = frame;
                std::int32_t forgedValues[3] = {forged[0], forged[1], forged[2]};
                const bool forging = forge;
                forge = false;
                lock.unlock();
                transmit(held, forging ? forgedValues : nullptr);
                lock.lock();
                busy = false;
                frameDone.notify_all();
            }
        }
        for (std::size_t i = 0; i < listenerCount; ++i)
            if (fds[1 + i].revents & POLLIN) accept(i);
        for (std::size_t i = 0; i < peerFds.size(); ++i) {
            const auto revents = fds[1 + listenerCount + i].revents;
            if (!revents) continue;
            Header header;
            std::vector<std::uint8_t> payload;
            const bool ok = (revents & POLLIN) && readMessage(peerFds[i], header, payload, 1000);
            std::lock_guard guard(io);
            auto peer = std::find_if(peers.begin(), peers.end(), [&](const Peer& p) { return p.fd == peerFds[i]; });
            if (peer == peers.end()) continue;
            if (!ok) {
                ::close(peer->fd);
                peers.erase(peer);
            } else if (header.type == kTally) {
                peer->program = header.values[0] != 0;
                peer->preview = header.values[1] != 0;
            }
        }
    }
}

// ---------------------------------------------------------------- receiver

struct Frame {
    Header header;
    std::vector<std::uint8_t> data;
};

std::uint8_t clamp255(int v) { return std::uint8_t(std::clamp(v, 0, 255)); }

// Limited-range YUV to BGRA: BT.709 from 720 lines up, else BT.601.
void toBgra(const Frame& in, Frame& out) {
    const int width = in.header.values[0];
    const int height = in.header.values[1];
    const int stride = in.header.values[6];
    const bool alpha = std::uint32_t(in.header.values[2]) == NDIlib_FourCC_video_type_UYVA;
    const bool bt709 = height >= 720;
    // 16.16 fixed-point coefficients.
    const int rv = bt709 ? 117489 : 104597, gu = bt709 ? 13975 : 25675, gv = bt709 ? 34925 : 53279,
              bu = bt709 ? 138438 : 132201;
    out.header = in.header;
    out.header.values[2] = std::int32_t(alpha ? NDIlib_FourCC_video_type_BGRA : NDIlib_FourCC_video_type_BGRX);
    out.header.values[6] = width * 4;
    out.data.assign(std::size_t(width) * std::size_t(height) * 4, 0);
    const std::uint8_t* alphaPlane = in.data.data() + std::size_t(height) * std::size_t(stride);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = in.data.data() + std::size_t(y) * std::size_t(stride);
        std::uint8_t* dst = out.data.data() + std::size_t(y) * std::size_t(width) * 4;
        for (int x = 0; x < width; ++x) {
            const int pair = (x / 2) * 4;
            const int u = row[pair] - 128, v = row[pair + 2] - 128;
            const int luma = (row[pair + 1 + (x % 2) * 2] - 16) * 76309;
            dst[x * 4 + 0] = clamp255((luma + bu * u + 32768) >> 16);
            dst[x * 4 + 1] = clamp255((luma - gu * u - gv * v + 32768) >> 16);
            dst[x * 4 + 2] = clamp255((luma + rv * v + 32768) >> 16);
            dst[x * 4 + 3] = alpha ? alphaPlane[std::size_t(y) * std::size_t(width) + std::size_t(x)] : 255;
        }
    }
}

void checkVideo(const Header& header) {
    const int width = header.values[0], height = header.values[1], stride = header.values[6];
    const auto fourCC = std::uint32_t(header.values[2]);
    const int bpp = fourCC == NDIlib_FourCC_video_type_BGRA || fourCC == NDIlib_FourCC_video_type_BGRX ? 4 : 2;
    std::uint64_t bytes = std::uint64_t(height) * std::uint64_t(stride);
    if (fourCC == NDIlib_FourCC_video_type_UYVA) bytes += std::uint64_t(height) * std::uint64_t(width);
    if (width <= 0 || height <= 0 || stride < width * bpp || bytes != header.bytes)
        faulty("a picture's layout does not match its size");
}

struct Receiver {
    std::string name;
    std::string url; // set by recv_connect
    NDIlib_recv_color_format_e color = NDIlib_recv_color_format_BGRX_BGRA;
    std::string receiverName;
    std::thread thread;
    std::atomic<bool> stop{false};

    std::mutex lock;
    std::condition_variable arrived;
    std::deque<std::unique_ptr<Frame>> queue;
    std::map<const std::uint8_t*, std::unique_ptr<Frame>> lent;
    int fd = -1;
    bool retarget = false;
    bool tallySet = false;
    NDIlib_tally_t tally{};

    void run();
    int connect();
};

int Receiver::connect() {
    std::string target, wanted;
    {
        std::lock_guard guard(lock);
        target = url;
        wanted = name;
        retarget = false;
    }
    if (target.empty()) {
        const auto publicGroup = groupsOf(nullptr);
        for (const auto& source : announced())
            if (source.name == wanted && shareGroup(source.groups, publicGroup)) {
                target = source.url;
                break;
            }
    }
    if (target.empty()) return -1;
    const int socket = connectTo(target, 500);
    if (socket < 0) return -1;
    Header hello;
    hello.type = kHello;
    hello.values[0] = color;
    hello.bytes = receiverName.size();
    if (!sendMessage(socket, hello, receiverName.data())) {
        ::close(socket);
        return -1;
    }
    return socket;
}

void Receiver::run() {
    while (!stop) {
        const int socket = connect();
        if (socket < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        {
            std::lock_guard guard(lock);
            fd = socket;
            if (tallySet) {
                Header header;
                header.type = kTally;
                header.values[0] = tally.on_program;
                header.values[1] = tally.on_preview;
                sendMessage(fd, header, nullptr);
            }
        }
        for (;;) {
            {
                std::lock_guard guard(lock);
                if (stop || retarget) break;
            }
            pollfd waitFor{socket, POLLIN, 0};
            if (::poll(&waitFor, 1, 50) == 0) continue;
            auto frame = std::make_unique<Frame>();
            if (!readMessage(socket, frame->header, frame->data, 2000)) break;
            if (frame->header.type == kVideo && frame->header.values[7] == 1) {
                // Forged on purpose by a test: passed on as it came.
            } else if (frame->header.type == kVideo) {
                checkVideo(frame->header);
                const auto fourCC = std::uint32_t(frame->header.values[2]);
                if (color == NDIlib_recv_color_format_BGRX_BGRA &&
                    (fourCC == NDIlib_FourCC_video_type_UYVY || fourCC == NDIlib_FourCC_video_type_UYVA)) {
                    auto converted = std::make_unique<Frame>();
                    toBgra(*frame, *converted);
                    frame = std::move(converted);
                }
            } else if (frame->header.type == kAudio) {
                const std::uint64_t expected = std::uint64_t(std::max(frame->header.values[1], 0)) *
                                               std::uint64_t(std::max(frame->header.values[2], 0)) * 4;
                if (expected != frame->header.bytes) faulty("a sound block's layout does not match its size");
            } else {
                continue;
            }
            std::lock_guard guard(lock);
            // A receiver that is not read keeps only the latest few frames.
            if (queue.size() >= 16) queue.pop_front();
            queue.push_back(std::move(frame));
            arrived.notify_one();
        }
        std::lock_guard guard(lock);
        ::close(fd);
        fd = -1;
    }
}

// ---------------------------------------------------------------- finder

struct Finder {
    bool showLocal = true;
    std::set<std::string> groups;
    std::vector<std::string> extra;
    std::vector<std::pair<std::string, std::string>> found;
    std::vector<NDIlib_source_t> view;
    std::vector<std::pair<std::string, std::string>> lastSeen;

    std::vector<std::pair<std::string, std::string>> scan() const {
        std::vector<std::pair<std::string, std::string>> list;
        if (showLocal)
            for (const auto& source : announced())
                if (shareGroup(source.groups, groups)) list.emplace_back(source.name, source.url);
        for (const auto& address : extra) {
            const int fd = connectTo(address, 200);
            if (fd < 0) continue;
            Header query;
            query.type = kQuery;
            Header answer;
            std::vector<std::uint8_t> payload;
            if (sendMessage(fd, query, nullptr) && readMessage(fd, answer, payload, 500) && answer.type == kName) {
                std::pair<std::string, std::string> item{std::string(payload.begin(), payload.end()), address};
                if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
            }
            ::close(fd);
        }
        return list;
    }
};

void giveBack(Receiver* receiver, const std::uint8_t* data) {
    std::lock_guard guard(receiver->lock);
    if (receiver->lent.erase(data) == 0) faulty("a frame was given back that the runtime did not lend");
}

} // namespace

#define QN_NDI_EXPORT __attribute__((visibility("default")))

// ---------------------------------------------------------------- the exports

extern "C" {

QN_NDI_EXPORT bool NDIlib_initialize() { return true; }
QN_NDI_EXPORT const char* NDIlib_version() { return "NDI SDK LINUX test-runtime 6.0.0"; }

QN_NDI_EXPORT NDIlib_send_instance_t NDIlib_send_create(const NDIlib_send_create_t* create) {
    if (!create || !create->p_ndi_name || !*create->p_ndi_name) return nullptr;
    auto sender = std::make_unique<Sender>();
    sender->name = create->p_ndi_name;
    sender->groups = create->p_groups ? create->p_groups : "";
    Listener listener;
    listener.fd = listenLoopback(listener.url);
    if (listener.fd < 0) return nullptr;
    sender->listeners.push_back(listener);
    sender->wakeFd = ::eventfd(0, EFD_CLOEXEC);
    std::error_code ec;
    fs::create_directories(folder(), ec);
    sender->file = folder() / (listener.url.substr(listener.url.rfind(':') + 1) + ".source");
    {
        const fs::path temporary = sender->file.string() + ".new";
        std::ofstream out(temporary);
        out << sender->name << '\n' << sender->groups << '\n' << listener.url << '\n';
        out.close();
        fs::rename(temporary, sender->file, ec);
    }
    Sender* raw = sender.get();
    sender->thread = std::thread([raw] { raw->run(); });
    lastSender = raw;
    return sender.release();
}

QN_NDI_EXPORT void NDIlib_send_destroy(NDIlib_send_instance_t instance) {
    auto* sender = static_cast<Sender*>(instance);
    if (!sender) return;
    Sender* expected = sender;
    lastSender.compare_exchange_strong(expected, nullptr);
    {
        std::unique_lock lock(sender->frameLock);
        sender->frameDone.wait(lock, [&] { return !sender->busy; });
    }
    sender->stop = true;
    sender->wake();
    sender->thread.join();
    std::error_code ec;
    fs::remove(sender->file, ec);
    for (auto& peer : sender->peers) ::close(peer.fd);
    for (auto& listener : sender->listeners) ::close(listener.fd);
    ::close(sender->wakeFd);
    delete sender;
}

QN_NDI_EXPORT void NDIlib_send_send_video_async_v2(NDIlib_send_instance_t instance,
                                                   const NDIlib_video_frame_v2_t* frame) {
    auto* sender = static_cast<Sender*>(instance);
    std::unique_lock lock(sender->frameLock);
    // The previous buffer is held until this call.
    ++sender->waiting;
    sender->frameDone.notify_all();
    sender->frameDone.wait(lock, [&] { return !sender->busy; });
    --sender->waiting;
    if (!frame) return;
    const auto fourCC = frame->FourCC;
    if (fourCC != NDIlib_FourCC_video_type_UYVY && fourCC != NDIlib_FourCC_video_type_UYVA &&
        fourCC != NDIlib_FourCC_video_type_BGRA && fourCC != NDIlib_FourCC_video_type_BGRX)
        faulty("send_send_video_async_v2 with an unknown FourCC");
    if (!frame->p_data || frame->xres <= 0 || frame->yres <= 0) faulty("send_send_video_async_v2 without a picture");
    sender->frame = *frame;
    sender->busy = true;
    lock.unlock();
    sender->wake();
}

QN_NDI_EXPORT void NDIlib_send_send_audio_v3(NDIlib_send_instance_t instance, const NDIlib_audio_frame_v3_t* frame) {
    auto* sender = static_cast<Sender*>(instance);
    if (!frame || frame->FourCC != NDIlib_FourCC_audio_type_FLTP) faulty("send_send_audio_v3 needs FLTp sound");
    if (frame->no_channels <= 0 || frame->no_samples <= 0) return;
    const std::size_t samples = std::size_t(frame->no_samples);
    std::vector<float> packed(samples * std::size_t(frame->no_channels));
    for (int c = 0; c < frame->no_channels; ++c)
        std::memcpy(packed.data() + std::size_t(c) * samples,
                    frame->p_data + std::size_t(c) * std::size_t(frame->channel_stride_in_bytes), samples * 4);
    Header header;
    header.type = kAudio;
    header.bytes = packed.size() * 4;
    header.values[0] = frame->sample_rate;
    header.values[1] = frame->no_channels;
    header.values[2] = frame->no_samples;
    header.timecode = frame->timecode;
    sender->broadcast(header, reinterpret_cast<const std::uint8_t*>(packed.data()));
}

QN_NDI_EXPORT int NDIlib_send_get_no_connections(NDIlib_send_instance_t instance, std::uint32_t) {
    auto* sender = static_cast<Sender*>(instance);
    std::lock_guard guard(sender->io);
    return std::int32_t(sender->peers.size());
}

QN_NDI_EXPORT bool NDIlib_send_get_tally(NDIlib_send_instance_t instance, NDIlib_tally_t* tally, std::uint32_t) {
    auto* sender = static_cast<Sender*>(instance);
    std::lock_guard guard(sender->io);
    tally->on_program = tally->on_preview = false;
    for (const auto& peer : sender->peers) {
        tally->on_program |= peer.program;
        tally->on_preview |= peer.preview;
    }
    return true;
}

QN_NDI_EXPORT NDIlib_find_instance_t NDIlib_find_create_v2(const NDIlib_find_create_t* create) {
    auto finder = std::make_unique<Finder>();
    finder->showLocal = create ? create->show_local_sources : true;
    finder->groups = groupsOf(create ? create->p_groups : nullptr);
    std::string item;
    for (const char* p = create && create->p_extra_ips ? create->p_extra_ips : "";; ++p) {
        if (*p == ',' || *p == 0) {
            if (!item.empty()) finder->extra.push_back(item);
            item.clear();
            if (*p == 0) break;
        } else {
            item.push_back(*p);
        }
    }
    // A finder lives as long as the process (this system never ends one).
    static std::mutex lock;
    static std::vector<std::unique_ptr<Finder>> finders;
    std::lock_guard guard(lock);
    finders.push_back(std::move(finder));
    return finders.back().get();
}

QN_NDI_EXPORT bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t instance, std::uint32_t timeoutMs) {
    auto* finder = static_cast<Finder*>(instance);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto list = finder->scan();
        if (list != finder->lastSeen) {
            finder->lastSeen = std::move(list);
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

QN_NDI_EXPORT const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t instance,
                                                                     std::uint32_t* count) {
    auto* finder = static_cast<Finder*>(instance);
    finder->found = finder->scan();
    finder->view.clear();
    for (const auto& [name, url] : finder->found) finder->view.push_back({name.c_str(), url.c_str()});
    *count = std::uint32_t(finder->view.size());
    return finder->view.data();
}

QN_NDI_EXPORT NDIlib_recv_instance_t NDIlib_recv_create_v3(const NDIlib_recv_create_v3_t* create) {
    // A receiver named "unmakeable" stands for a runtime that cannot make one.
    if (!create || (create->p_ndi_recv_name && std::strcmp(create->p_ndi_recv_name, "unmakeable") == 0))
        return nullptr;
    auto receiver = std::make_unique<Receiver>();
    receiver->name = create->source_to_connect_to.p_ndi_name ? create->source_to_connect_to.p_ndi_name : "";
    receiver->url = create->source_to_connect_to.p_url_address ? create->source_to_connect_to.p_url_address : "";
    receiver->color = create->color_format;
    receiver->receiverName = create->p_ndi_recv_name ? create->p_ndi_recv_name : "";
    Receiver* raw = receiver.get();
    receiver->thread = std::thread([raw] { raw->run(); });
    return receiver.release();
}

QN_NDI_EXPORT void NDIlib_recv_destroy(NDIlib_recv_instance_t instance) {
    auto* receiver = static_cast<Receiver*>(instance);
    if (!receiver) return;
    receiver->stop = true;
    receiver->thread.join();
    delete receiver;
}

QN_NDI_EXPORT void NDIlib_recv_connect(NDIlib_recv_instance_t instance, const NDIlib_source_t* source) {
    auto* receiver = static_cast<Receiver*>(instance);
    std::lock_guard guard(receiver->lock);
    receiver->name = source && source->p_ndi_name ? source->p_ndi_name : "";
    receiver->url = source && source->p_url_address ? source->p_url_address : "";
    receiver->retarget = true;
}

QN_NDI_EXPORT NDIlib_frame_type_e NDIlib_recv_capture_v3(NDIlib_recv_instance_t instance,
                                                        NDIlib_video_frame_v2_t* video, NDIlib_audio_frame_v3_t* audio,
                                                        NDIlib_metadata_frame_t*, std::uint32_t timeoutMs) {
    auto* receiver = static_cast<Receiver*>(instance);
    std::unique_lock lock(receiver->lock);
    const auto wanted = [&](const Frame& f) {
        return (f.header.type == kVideo && video) || (f.header.type == kAudio && audio);
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        while (!receiver->queue.empty() && !wanted(*receiver->queue.front())) receiver->queue.pop_front();
        if (!receiver->queue.empty()) break;
        if (receiver->arrived.wait_until(lock, until) == std::cv_status::timeout && receiver->queue.empty())
            return NDIlib_frame_type_none;
    }
    std::unique_ptr<Frame> frame = std::move(receiver->queue.front());
    receiver->queue.pop_front();
    const Header& h = frame->header;
    std::uint8_t* data = frame->data.data();
    receiver->lent[data] = std::move(frame);
    if (h.type == kVideo) {
        *video = NDIlib_video_frame_v2_t{};
        video->xres = h.values[0];
        video->yres = h.values[1];
        video->FourCC = std::uint32_t(h.values[2]);
        video->frame_rate_N = h.values[3];
        video->frame_rate_D = h.values[4];
        video->frame_format_type = NDIlib_frame_format_type_e(h.values[5]);
        video->line_stride_in_bytes = h.values[6];
        video->timecode = h.timecode;
        video->p_data = data;
        return NDIlib_frame_type_video;
    }
    *audio = NDIlib_audio_frame_v3_t{};
    audio->sample_rate = h.values[0];
    audio->no_channels = h.values[1];
    audio->no_samples = h.values[2];
    audio->timecode = h.timecode;
    audio->FourCC = NDIlib_FourCC_audio_type_FLTP;
    audio->p_data = data;
    audio->channel_stride_in_bytes = h.values[2] * 4;
    return NDIlib_frame_type_audio;
}

QN_NDI_EXPORT void NDIlib_recv_free_video_v2(NDIlib_recv_instance_t instance, const NDIlib_video_frame_v2_t* video) {
    giveBack(static_cast<Receiver*>(instance), video->p_data);
}

QN_NDI_EXPORT void NDIlib_recv_free_audio_v3(NDIlib_recv_instance_t instance, const NDIlib_audio_frame_v3_t* audio) {
    giveBack(static_cast<Receiver*>(instance), audio->p_data);
}

QN_NDI_EXPORT bool NDIlib_recv_set_tally(NDIlib_recv_instance_t instance, const NDIlib_tally_t* tally) {
    auto* receiver = static_cast<Receiver*>(instance);
    std::lock_guard guard(receiver->lock);
    receiver->tally = *tally;
    receiver->tallySet = true;
    if (receiver->fd >= 0) {
        Header header;
        header.type = kTally;
        header.values[0] = tally->on_program;
        header.values[1] = tally->on_preview;
        sendMessage(receiver->fd, header, nullptr);
    }
    return true;
}

QN_NDI_EXPORT int NDIlib_recv_get_no_connections(NDIlib_recv_instance_t instance) {
    auto* receiver = static_cast<Receiver*>(instance);
    std::lock_guard guard(receiver->lock);
    return receiver->fd >= 0 ? 1 : 0;
}

// The exports have exactly the signatures that the program's loader expects.
[[maybe_unused]] constexpr qn::scanout::NdiTable kExports{
    .initialize = NDIlib_initialize,
    .version = NDIlib_version,
    .send_create = NDIlib_send_create,
    .send_destroy = NDIlib_send_destroy,
    .send_send_video_async_v2 = NDIlib_send_send_video_async_v2,
    .send_send_audio_v3 = NDIlib_send_send_audio_v3,
    .send_get_no_connections = NDIlib_send_get_no_connections,
    .send_get_tally = NDIlib_send_get_tally,
    .find_create_v2 = NDIlib_find_create_v2,
    .find_wait_for_sources = NDIlib_find_wait_for_sources,
    .find_get_current_sources = NDIlib_find_get_current_sources,
    .recv_create_v3 = NDIlib_recv_create_v3,
    .recv_destroy = NDIlib_recv_destroy,
    .recv_connect = NDIlib_recv_connect,
    .recv_capture_v3 = NDIlib_recv_capture_v3,
    .recv_free_video_v2 = NDIlib_recv_free_video_v2,
    .recv_free_audio_v3 = NDIlib_recv_free_audio_v3,
    .recv_set_tally = NDIlib_recv_set_tally,
    .recv_get_no_connections = NDIlib_recv_get_no_connections,
};

// The runtime's own table, which callers only test for; they find the
// functions above by their names.
QN_NDI_EXPORT const void* NDIlib_v6_load() {
    ++loadCount;
    return &kExports;
}

// Test-only entries.
QN_NDI_EXPORT int qn_test_ndi_load_count() { return loadCount.load(); }

// Listens on one more loopback port; the URL is written to `url` (64 bytes).
QN_NDI_EXPORT void qn_test_ndi_sender_listen(NDIlib_send_instance_t instance, char* url) {
    auto* sender = static_cast<Sender*>(instance);
    Listener listener;
    listener.fd = listenLoopback(listener.url);
    {
        std::lock_guard guard(sender->io);
        sender->listeners.push_back(listener);
    }
    sender->wake();
    std::snprintf(url, 64, "%s", listener.url.c_str());
}

// The sender's first URL (64 bytes).
QN_NDI_EXPORT void qn_test_ndi_sender_url(NDIlib_send_instance_t instance, char* url) {
    auto* sender = static_cast<Sender*>(instance);
    std::lock_guard guard(sender->io);
    std::snprintf(url, 64, "%s", sender->listeners.front().url.c_str());
}

// Drops the receivers that came through `url` and turns new ones away there.
QN_NDI_EXPORT void qn_test_ndi_sender_refuse(NDIlib_send_instance_t instance,
                                                                      const char* url) {
    auto* sender = static_cast<Sender*>(instance);
    std::lock_guard guard(sender->io);
    for (std::size_t i = 0; i < sender->listeners.size(); ++i) {
        if (sender->listeners[i].url != url) continue;
        sender->listeners[i].refuse = true;
        for (auto& peer : sender->peers)
            if (peer.listener == i) ::shutdown(peer.fd, SHUT_RDWR);
    }
}

// The names of the receivers that came to the sender, one per line, cut to `size` bytes.
QN_NDI_EXPORT void qn_test_ndi_sender_receivers(NDIlib_send_instance_t instance, char* names, int size) {
    auto* sender = static_cast<Sender*>(instance);
    std::string joined;
    {
        std::lock_guard guard(sender->io);
        for (const auto& name : sender->receiverNames) joined += name + "\n";
    }
    std::snprintf(names, std::size_t(size), "%s", joined.c_str());
}

// The sender made last (null once destroyed).
QN_NDI_EXPORT NDIlib_send_instance_t qn_test_ndi_last_sender() { return lastSender.load(); }

// Holds transmissions back (the runtime keeps its frame) until resumed.
QN_NDI_EXPORT void qn_test_ndi_sender_pause(NDIlib_send_instance_t instance, bool paused) {
    auto* sender = static_cast<Sender*>(instance);
    {
        std::lock_guard guard(sender->frameLock);
        sender->paused = paused;
    }
    sender->wake();
}

// Waits up to `timeoutMs` until a send_send_video_async_v2 call is waiting for the held frame.
QN_NDI_EXPORT bool qn_test_ndi_sender_wait_blocked(NDIlib_send_instance_t instance,
                                                                            int timeoutMs) {
    auto* sender = static_cast<Sender*>(instance);
    std::unique_lock lock(sender->frameLock);
    return sender->frameDone.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return sender->waiting > 0 && sender->busy; });
}

// The next picture goes out with this width, height and stride in its header.
QN_NDI_EXPORT void qn_test_ndi_sender_forge(NDIlib_send_instance_t instance,
                                                                     std::int32_t width, std::int32_t height,
                                                                     std::int32_t stride) {
    auto* sender = static_cast<Sender*>(instance);
    std::lock_guard guard(sender->frameLock);
    sender->forge = true;
    sender->forged[0] = width;
    sender->forged[1] = height;
    sender->forged[2] = stride;
}

} // extern "C"
