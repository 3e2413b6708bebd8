#include "lumoranative/SecretStore.h"

#include "lumoranative/JsonFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lumoranative {
namespace {

class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(std::filesystem::path file) : file_(std::move(file)) {}

    std::optional<std::string> load() override {
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return std::nullopt;
        struct stat st {};
        // Someone else's file, or one others may read, is not our protected store.
        if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 077) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return std::nullopt;
        }
        std::string text;
        char buffer[4096];
        for (;;) {
            const auto n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        if (text.empty()) return std::nullopt;
        return text;
    }

    bool store(const std::string& secret) override {
        return writeFileAtomically(file_, secret, 0600);
    }

    bool erase() override {
        std::error_code ec;
        std::filesystem::remove(file_, ec);
        return !ec;
    }

private:
    std::filesystem::path file_;
};

// Keyring first; the file holds the key only when the keyring cannot, and is
// removed once the keyring has it.
class AiKeyStore final : public SecretStore {
public:
    AiKeyStore(std::unique_ptr<SecretStore> keyring, std::unique_ptr<SecretStore> file)
        : keyring_(std::move(keyring)), file_(std::move(file)) {}

    std::optional<std::string> load() override {
        if (keyring_)
            if (auto key = keyring_->load()) return key;
        return file_->load();
    }

    bool store(const std::string& secret) override {
        if (keyring_ && keyring_->store(secret)) {
            file_->erase();
            return true;
        }
        return file_->store(secret);
    }

    bool erase() override {
        const bool fileErased = file_->erase();
        return keyring_ ? keyring_->erase() && fileErased : fileErased;
    }

private:
    std::unique_ptr<SecretStore> keyring_;
    std::unique_ptr<SecretStore> file_;
};

} // namespace

std::unique_ptr<SecretStore> makeFileSecretStore(std::filesystem::path file) {
    return std::make_unique<FileSecretStore>(std::move(file));
}

std::unique_ptr<SecretStore> makeAiKeyStore(const std::filesystem::path& configPath) {
    auto keyFile = configPath;
    keyFile += ".ai-key";
    auto absolute = std::filesystem::absolute(configPath).lexically_normal();
    return std::make_unique<AiKeyStore>(makeSecretServiceStore(absolute.string()), makeFileSecretStore(keyFile));
}

std::unique_ptr<SecretStore> makeSourceKeyStore(const std::filesystem::path& configPath) {
    auto keyFile = configPath;
    keyFile += ".source-key";
    auto absolute = std::filesystem::absolute(configPath).lexically_normal();
    return std::make_unique<AiKeyStore>(makeSourceKeyServiceStore(absolute.string()), makeFileSecretStore(keyFile));
}

} // namespace lumoranative
