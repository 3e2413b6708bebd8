/*
 * Runs a local HTTP or HTTPS server as a child process and makes keys, certificates and signatures
 * in memory with OpenSSL. The UpdateHost constructor starts the server and waits for the port it
 * prints; after that the test and the server share only the root folder, where put() writes the
 * files to serve and requests() reads the log back. On the signing side, newKey() and makeCert()
 * build a CA and a signer, TestSigning holds the pair together, and the PEM and signature helpers
 * return plain strings that can be written to files or passed as options.
 */
#pragma once

// The tests' update host (update_server.py on loopback) and a test CA that
// makes signer certificates and detached signatures.

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace qn::update::test {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a caller cannot tell it from an empty
// file.
inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the parent folders first, because ofstream does not. The stream is a temporary, so it is
// flushed and closed before the function returns.
inline void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Serves <root>/files/, logs requests to <root>/requests.log.
class UpdateHost {
public:
    // A non-empty certFile selects HTTPS, and only then is keyFile passed on. The constructor
    // blocks until the child has printed a line or closed its output.
    explicit UpdateHost(const fs::path& root, const fs::path& certFile = {}, const fs::path& keyFile = {})
        : root_(root), secure_(!certFile.empty()) {
        fs::create_directories(root / "files");
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            // QN_SOURCE_DIR has to be a string literal, since it is joined to the path at compile
            // time.
            const std::string script = QN_SOURCE_DIR "/libs/update/tests/update_server.py";
            if (certFile.empty())
                ::execl("/usr/bin/python3", "python3", script.c_str(), root.c_str(), static_cast<char*>(nullptr));
            else
                ::execl("/usr/bin/python3", "python3", script.c_str(), root.c_str(), certFile.c_str(), keyFile.c_str(),
                        static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The port arrives one byte at a time up to the newline. The parent has closed its own
        // write end above; otherwise a child that died early would never give end of file and this
        // loop would hang.
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        // A child that ends without printing leaves the line empty, which becomes 0 and is
        // reported as a failed start.
        port_ = std::stoi(line.empty() ? "0" : line);
        if (port_ == 0) throw std::runtime_error("the update host did not start");
    }
    // waitpid() collects the killed child, so no zombie process stays behind for each host a test
    // creates.
    ~UpdateHost() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string url(const std::string& path) const {
        return (secure_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
    }
    void put(const std::string& name, const std::string& content) const { writeFile(root_ / "files" / name, content); }
    std::string requests() const { return readFile(root_ / "requests.log"); }

private:
    fs::path root_;
    bool secure_ = false;
    pid_t pid_ = -1;
    int port_ = 0;
};

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

inline Key newKey() { return Key(EVP_EC_gen("P-256")); }

// The day values are offsets from now, so the default start of -1 makes a certificate valid at
// once, and -30 with -1 gives one that ended yesterday. With `ca` set, codeSigning and
// subjectAltName are ignored.
struct CertOptions {
    std::string commonName;
    std::string subjectAltName; // e.g. "IP:127.0.0.1" for a server
    long notBeforeDays = -1;
    long notAfterDays = 365;
    bool codeSigning = true;
    bool ca = false;
};

inline CertOptions named(std::string commonName) {
    CertOptions o;
    o.commonName = std::move(commonName);
    return o;
}

inline void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so the extension made here must still be freed.
    X509_EXTENSION_free(ext);
}

// Signed by `issuer` with `issuerKey`; self-signed when issuer is null.
inline Cert makeCert(const CertOptions& o, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
    // Gives each certificate in the process its own serial number. A CMS signature names its
    // signer by issuer and serial, so certificates from one CA must differ here.
    static long serial = 1;
    Cert cert(X509_new());
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), o.notBeforeDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), o.notAfterDays * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(o.commonName.c_str()),
                               -1, -1, 0);
    // A verifier finds the issuer by this name, so it must equal the issuer's subject exactly.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    if (o.ca) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, o.codeSigning ? "codeSigning" : "serverAuth");
        if (!o.subjectAltName.empty())
            addExtension(cert.get(), signer, NID_subject_alt_name, o.subjectAltName.c_str());
    }
    // Signing comes last because the signature covers all the fields set above. Pass `issuer` and
    // `issuerKey` together or leave both null; otherwise the issuer name and the signing key would
    // not belong together.
    X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
}

inline std::string certPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The data pointer belongs to the BIO, so the text is copied out before BIO_free.
    std::string text(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return text;
}

inline std::string keyPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher is given, so the private key is written unencrypted and can be loaded without a
    // passphrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return text;
}

// A detached DER CMS signature of `content`.
inline std::string signDetached(const std::string& content, X509* cert, EVP_PKEY* key) {
    BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    // CMS_BINARY keeps the bytes as they are instead of translating line endings, which matters
    // for an executable. CMS_DETACHED leaves the content out, so a verifier needs the identical
    // bytes. The signer's certificate is embedded, but the CA is not.
    CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, in, CMS_DETACHED | CMS_BINARY);
    BIO_free(in);
    if (!cms) throw std::runtime_error("CMS_sign failed");
    BIO* out = BIO_new(BIO_s_mem());
    i2d_CMS_bio(out, cms);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    std::string der(data, static_cast<std::size_t>(n));
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    return der;
}

// A root CA with a signer certificate it issued.
struct TestSigning {
    // Members are initialised in declaration order: `signer` needs caKey, ca and signerKey, so it
    // must stay after them.
    Key caKey = newKey();
    Cert ca = makeCert(
        [] {
            CertOptions o = named("Test Update CA");
            o.notAfterDays = 3650;
            o.ca = true;
            return o;
        }(),
        caKey.get(), nullptr, nullptr);
    Key signerKey = newKey();
    Cert signer;
    explicit TestSigning(const std::string& signerName = "Varnel")
        : signer(makeCert(named(signerName), signerKey.get(), ca.get(), caKey.get())) {}
    std::string caPem() const { return certPem(ca.get()); }
    std::string sign(const std::string& content) const { return signDetached(content, signer.get(), signerKey.get()); }
};

} // namespace qn::update::test
