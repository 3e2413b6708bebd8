#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qn::update {

struct UpdateOffer {
    std::string version;
    std::string url;          // where the setup is downloaded
    std::string changelogUrl; // may be empty
    bool operator==(const UpdateOffer&) const = default;
};

enum class UpdatePhase { idle, checking, upToDate, available, downloading, verifying, starting, failed };
const char* phaseName(UpdatePhase phase);

struct UpdateState {
    UpdatePhase phase = UpdatePhase::idle;
    std::optional<UpdateOffer> offer;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::string error;
    std::int64_t lastCheck = 0; // ms since 1970 UTC when the last check ended
};

// The five words a setup is started with.
inline const std::vector<std::string>& setupArguments() {
    static const std::vector<std::string> words{"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS",
                                                "/UPDATE=1"};
    return words;
}

class Updater {
public:
    struct Options {
        std::string productId;
        std::string version;
        std::string feedUrl;
        std::filesystem::path downloadFolder;
        // The trusted certificate (PEM text; empty: none, every install
        // fails) and the name its signer must have.
        std::string signerCertificatePem;
        std::string signerName;
    };
    struct Callbacks {
        std::function<void(const UpdateState&, bool interactive)> checkFinished;
        std::function<void()> stateChanged;
        std::function<void()> quit;
    };
    // Test seam: how the verified setup is started. Unset: startSetup.
    using SetupStarter = std::function<bool(const std::filesystem::path&, const std::vector<std::string>&,
                                            bool* cancelled, std::string* error)>;

    Updater(Options options, Callbacks callbacks, SetupStarter starter = {});
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    bool check(bool interactive);
    bool install();
    UpdateState state() const;
    // Cancels a download and joins the worker; nothing starts afterwards.
    void stop();

private:
    bool startWorker(std::function<void()> work);
    void runCheck(bool interactive);
    void runInstall();
    void failInstall(const std::string& text);
    void changed();

    Callbacks callbacks_;
    Options options_;
    SetupStarter starter_;
    mutable std::mutex mutex_;
    UpdateState state_;
    std::mutex workerMutex_;
    std::thread worker_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> cancel_{false};
};

// The feed's newest fitting version above `installedVersion`.
std::optional<UpdateOffer> parseUpdateFeed(std::string_view feed, std::string_view productId,
                                           std::string_view installedVersion, std::string* error = nullptr);
std::vector<std::int64_t> versionNumbers(std::string_view version);
int compareVersions(std::string_view a, std::string_view b);
std::string setupFileName(const UpdateOffer& offer);
// The five XML entities, each pass over the whole text in turn, "&amp;" last.
std::string decodeFeedEntities(std::string text);
// The setup URL with ".p7s" after its path (query and fragment kept).
std::string signatureUrl(const std::string& setupUrl);

// Checks "<file>.p7s", a detached CMS signature of the file, against
// `trustedPem` alone. The signer's certificate must be valid now and
// carry codeSigning; *signer gets its common name.
bool verifySignature(const std::filesystem::path& file, const std::string& trustedPem, std::string* signer,
                     std::string* error);
// Runs the file without a shell in a session of its own, stdin from
// /dev/null and no descriptor beyond 0-2. Never cancelled here.
bool startSetup(const std::filesystem::path& file, const std::vector<std::string>& arguments, bool* cancelled,
                std::string* error);

} // namespace qn::update
