#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace lumoranative {

inline constexpr const char* baseInstanceName = "Varnel.LumoraNative";

// "Varnel.LumoraNative", or with an instance that text, a dot and the name.
std::string instanceNameFor(const std::string& instance);

// The base data folder, or its "instances" / name subfolder.
std::filesystem::path dataFolderFor(const std::filesystem::path& baseFolder, const std::string& instance);

// The base data folder (local application data / "Varnel" / "LumoraNative").
std::filesystem::path dataFolder();

// The folder of the lock and the hand-over socket: $XDG_RUNTIME_DIR, else a
// folder of our own under /tmp; created with mode 0700 and refused when it
// belongs to another user or others may enter it. Empty when unusable.
std::filesystem::path instanceRuntimeFolder();

// Takes the lock of the instance (flock on "<name>.lock") and keeps it for
// the rest of the process. False: another process holds it, or the lock
// could not be made (another instance is assumed).
bool acquireSingleInstance(const std::string& instanceName);
// Lets the lock go (once), so that a new program can start while this ends.
void releaseSingleInstance();
// The name given to acquireSingleInstance.
std::string currentInstanceName();

// The hand-over socket's messages: a 4-byte message kind, for a file the
// 4-byte tag and the 4-byte length of the path (all most significant byte
// first) and the path as UTF-8 without a terminating zero; the answer is
// one byte, 1 when the file was taken.
inline constexpr std::uint32_t copyDataMessage = 1;
inline constexpr std::uint32_t activateMessage = 2;
inline constexpr std::uint32_t handOverTag = 0x4C554E43; // "LUNC"

// The socket's path for an instance name.
std::filesystem::path instanceSocketPath(const std::string& instanceName);

// A second instance asks the running one to show its window; looks once.
bool activateRunningInstance(const std::string& instanceName);

// Hands the file's absolute path to the running instance: up to 40 looks
// 250 ms apart, then at most timeoutMs for the answer. True only for 1.
bool handOverFile(const std::string& instanceName, const std::string& path, int timeoutMs = 10000);

// The receiving side: listens on the instance's socket from construction
// to destruction, takes only peers of the same user, and answers each
// message at once (callbacks must not block).
class InstanceListener {
public:
    struct Handlers {
        std::function<void()> activate;
        // Null: files are refused (answer 0).
        std::function<void(std::string path)> openFile;
    };

    // Null with the reason when the socket cannot be made.
    static std::unique_ptr<InstanceListener> start(const std::string& instanceName, Handlers handlers,
                                                   std::string* error);
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

private:
    struct State;
    explicit InstanceListener(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace lumoranative
