// The setup's detached CMS signature, checked against one pinned
// certificate: the only one the store holds.
#include "qn/update/Updater.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace qn::update {

namespace {

// The free function is part of the type, so each unique_ptr below holds nothing but its pointer.
// unique_ptr skips the call for a null pointer, so a failed OpenSSL constructor needs no case of
// its own.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;

// Frees the stack but not the certificates on it: CMS_get0_signers lends pointers that the CMS
// structure still owns, and freeing them here would release them twice.
void freeCertStack(STACK_OF(X509) * certs) { sk_X509_free(certs); }
using CertStack = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCertStack>>;

// The last error queued is the one that says why (a chain error carries
// the verifier's reason as its data).
std::string opensslError() {
    std::string text;
    const char* data = nullptr;
    int flags = 0;
    unsigned long code = 0;
    // Each round takes one entry off the queue and overwrites the text, so the last entry is what
    // remains and the queue ends up empty.
    while (const unsigned long next = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        code = next;
        const char* reason = ERR_reason_error_string(code);
        text = reason ? reason : "error";
        // The data is readable text only when ERR_TXT_STRING is set.
        if (data && *data && (flags & ERR_TXT_STRING)) text += std::string(": ") + data;
    }
    return code == 0 ? "the signature does not verify" : text;
}

} // namespace

// True means that the .p7s beside the file covers exactly its bytes, that the chain ends at
// trustedPem and that the signer may sign code. On failure signer is left as it was and only error
// is set.
bool verifySignature(const std::filesystem::path& file, const std::string& trustedPem, std::string* signer,
                     std::string* error) {
    // The queue belongs to the thread. An entry left by earlier work would otherwise be reported
    // as the reason here.
    ERR_clear_error();
    const auto fail = [&](std::string text) {
        ERR_clear_error();
        if (error) *error = std::move(text);
        return false;
    };
    std::filesystem::path signaturePath = file;
    signaturePath += ".p7s";
    Bio signatureFile(BIO_new_file(signaturePath.c_str(), "rb"));
    if (!signatureFile) return fail("no signature");
    // Reads DER; a file that does not parse gets the same text as a missing one.
    Cms cms(d2i_CMS_bio(signatureFile.get(), nullptr));
    if (!cms) return fail("no signature");

    if (trustedPem.empty()) return fail("no trusted signer certificate is set");
    // The BIO reads the string in place without a copy, so trustedPem must outlive it.
    Bio pem(BIO_new_mem_buf(trustedPem.data(), static_cast<int>(trustedPem.size())));
    Cert trusted(pem ? PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!trusted) return fail("the trusted signer certificate cannot be read");
    Store store(X509_STORE_new());
    if (!store || X509_STORE_add_cert(store.get(), trusted.get()) != 1) return fail(opensslError());
    // The pinned certificate is the anchor whether it is a CA or the signer
    // itself; purposes are checked below, not as S/MIME mail.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);

    Bio content(BIO_new_file(file.c_str(), "rb"));
    if (!content) return fail("cannot read " + file.string());
    // CMS_BINARY keeps the bytes as they are; without it line ends are converted as for mail text
    // and the digest of a binary would not match. No extra certificates are passed, so the
    // signer's own has to come from the CMS structure.
    if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1)
        return fail(opensslError());

    // The signers are known only after CMS_verify has succeeded, so this cannot move up.
    CertStack signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) < 1) return fail("no signer");
    X509* first = sk_X509_value(signers.get(), 0);
    // The flag has to be tested too: without the extension, the usage call returns all bits set,
    // and the code signing test alone would pass.
    if (!(X509_get_extension_flags(first) & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(first) & XKU_CODE_SIGN))
        return fail("the signer's certificate is not for code signing");

    char name[512] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(first), NID_commonName, name, sizeof name) < 0) name[0] = 0;
    if (signer) *signer = name;
    ERR_clear_error();
    return true;
}

} // namespace qn::update
