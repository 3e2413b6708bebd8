#include "lumoranative/SourceKeys.h"

#include <qn/web/Log.h>

#include <gcrypt.h>
#include <glib.h>

#include <string_view>

namespace lumoranative {
namespace {

constexpr std::string_view tag = "lumora-protected:v1:";
constexpr std::string_view context = "LumoraNative source key";
constexpr std::size_t keyBytes = 32, nonceBytes = 12, tagBytes = 16;

void initCrypto() {
    static std::once_flag once;
    std::call_once(once, [] {
        gcry_check_version(nullptr);
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

std::string toBase64(std::string_view bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

std::string fromBase64(const std::string& text) {
    gsize size = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &size);
    std::string out(reinterpret_cast<const char*>(bytes), size);
    g_free(bytes);
    return out;
}

class Cipher {
public:
    explicit Cipher(const std::string& key, std::string_view nonce) {
        ok_ = gcry_cipher_open(&h_, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, GCRY_CIPHER_SECURE) == 0 &&
              gcry_cipher_setkey(h_, key.data(), key.size()) == 0 &&
              gcry_cipher_setiv(h_, nonce.data(), nonce.size()) == 0 &&
              gcry_cipher_authenticate(h_, context.data(), context.size()) == 0;
    }
    ~Cipher() {
        if (h_) gcry_cipher_close(h_);
    }
    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;
    gcry_cipher_hd_t get() const { return ok_ ? h_ : nullptr; }

private:
    gcry_cipher_hd_t h_ = nullptr;
    bool ok_ = false;
};

} // namespace

SourceKeys::SourceKeys(std::unique_ptr<SecretStore> store) : store_(std::move(store)) { initCrypto(); }

bool SourceKeys::isProtected(const std::string& stored) { return stored.rfind(tag, 0) == 0; }

bool SourceKeys::haveKey(bool create) {
    if (key_.size() == keyBytes) return true;
    if (!store_) return false;
    if (auto stored = store_->load()) {
        std::string key = fromBase64(*stored);
        if (key.size() == keyBytes) {
            key_ = std::move(key);
            return true;
        }
    }
    if (!create) return false;
    std::string key(keyBytes, '\0');
    gcry_randomize(key.data(), key.size(), GCRY_STRONG_RANDOM);
    if (!store_->store(toBase64(key))) return false;
    key_ = std::move(key);
    return true;
}

std::optional<std::string> SourceKeys::protect(const std::string& plain) {
    std::lock_guard lock(mutex_);
    if (const auto found = written_.find(plain); found != written_.end()) return found->second;
    if (!haveKey(true)) return std::nullopt;
    std::string nonce(nonceBytes, '\0');
    gcry_create_nonce(nonce.data(), nonce.size());
    Cipher cipher(key_, nonce);
    std::string sealed(plain.size(), '\0');
    std::string mac(tagBytes, '\0');
    if (!cipher.get() || gcry_cipher_final(cipher.get()) != 0 ||
        gcry_cipher_encrypt(cipher.get(), sealed.data(), sealed.size(), plain.data(), plain.size()) != 0 ||
        gcry_cipher_gettag(cipher.get(), mac.data(), mac.size()) != 0)
        return std::nullopt;
    std::string text = std::string(tag) + toBase64(nonce + sealed + mac);
    written_[plain] = text;
    return text;
}

std::optional<std::string> SourceKeys::open(const std::string& stored) {
    if (!isProtected(stored)) return stored;
    std::lock_guard lock(mutex_);
    if (!haveKey(false)) return std::nullopt;
    const std::string bytes = fromBase64(stored.substr(tag.size()));
    if (bytes.size() < nonceBytes + tagBytes) return std::nullopt;
    const std::string_view all(bytes);
    const auto nonce = all.substr(0, nonceBytes);
    const auto sealed = all.substr(nonceBytes, bytes.size() - nonceBytes - tagBytes);
    const auto mac = all.substr(bytes.size() - tagBytes);
    Cipher cipher(key_, nonce);
    std::string plain(sealed.size(), '\0');
    if (!cipher.get() || gcry_cipher_final(cipher.get()) != 0 ||
        gcry_cipher_decrypt(cipher.get(), plain.data(), plain.size(), sealed.data(), sealed.size()) != 0 ||
        gcry_cipher_checktag(cipher.get(), mac.data(), mac.size()) != 0)
        return std::nullopt;
    written_[plain] = stored;
    return plain;
}

void SourceKeys::protectAll(std::vector<qn::channel::DataSourceConfig>& sources) {
    for (auto& source : sources) {
        auto& key = source.raceResult.apiKey;
        if (source.type != "raceresult" || key.empty()) continue;
        if (auto text = protect(key)) {
            key = std::move(*text);
        } else {
            key.clear();
            qn::logError("Source {}: its RACE RESULT key is not saved: there is no protected storage for it",
                         source.name);
        }
    }
}

void SourceKeys::openAll(std::vector<qn::channel::DataSourceConfig>& sources) {
    for (auto& source : sources) {
        auto& key = source.raceResult.apiKey;
        if (key.empty()) continue;
        if (auto plain = open(key)) {
            key = std::move(*plain);
        } else {
            key.clear();
            qn::logWarn("Source {}: its stored RACE RESULT key can't be opened by this user; type it again",
                        source.name);
        }
    }
}

} // namespace lumoranative
