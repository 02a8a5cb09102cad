/*
 * Builds the test certificates once per process with OpenSSL: a self-signed CA key and
 * certificate, four server certificates made by MakeCert, and their PEM text. MakeCert sets
 * validity, names and extensions, then signs with the issuer's key or its own. Pem and PairOf turn
 * the objects into PEM strings. MakeAll also writes the CA to a per-process temporary file and
 * registers its removal at exit. Get builds the set on first call through a function-local static.
 */
#include "support/test_certificates.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {

struct KeyFree { void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509 *c) const { X509_free(c); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char *what) {
    if (!ok) {
        char buf[256];
        // Reports the oldest entry in OpenSSL's error queue as the detail of the exception.
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        throw std::runtime_error(std::string("test certificate: ") + what + ": " + buf);
    }
}

KeyPtr NewKey() {
    // Every certificate gets its own P-256 elliptic-curve key.
    KeyPtr k(EVP_EC_gen("P-256"));
    Check(k != nullptr, "key");
    return k;
}

void AddExt(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Giving both issuer and subject to the context lets the "hash" and "keyid:always" values be
    // computed from the right certificates.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// issuer/issuerKey null: self-signed.
CertPtr MakeCert(const std::string &cn, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey, bool ca,
                 const char *san, long notBeforeDays, long notAfterDays) {
    // One counter serves every certificate of the process, so each gets a distinct serial number
    // starting at 1000.
    static std::atomic<long> serial{1000};
    CertPtr c(X509_new());
    X509 *x = c.get();
    // The value is zero-based, so 2 means X.509 version 3, the version that carries extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Day offsets become seconds from now: -1 and 825 give a certificate valid since yesterday for
    // 825 days; -30 and -1 give one that ended yesterday.
    X509_gmtime_adj(X509_getm_notBefore(x), notBeforeDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(x), notAfterDays * 86400L);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("vestrune tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    // When there is no issuer, the certificate names itself as issuer, which makes it self-signed.
    X509 *iss = issuer ? issuer : x;
    X509_set_issuer_name(x, X509_get_subject_name(iss));
    AddExt(x, iss, NID_subject_key_identifier, "hash");
    if (ca) {
        AddExt(x, iss, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExt(x, iss, NID_basic_constraints, "critical,CA:FALSE");
        AddExt(x, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        AddExt(x, iss, NID_ext_key_usage, "serverAuth");
        AddExt(x, iss, NID_subject_alt_name, san);
    }
    // The authority key identifier is read from the issuer's subject key identifier, so it is
    // added only for certificates signed by the CA.
    if (issuer) AddExt(x, iss, NID_authority_key_identifier, "keyid:always");
    Check(X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return c;
}

// The PEM text that `write` puts into a memory BIO.
template <class Write>
std::string Pem(Write write) {
    BIO *b = BIO_new(BIO_s_mem());
    write(b);
    char *data = nullptr;
    // The memory data is not NUL-terminated, so the returned length is used, and the bytes are
    // copied before BIO_free releases them.
    const long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
}

TestCertificates::Pair PairOf(X509 *cert, EVP_PKEY *key) {
    // The private key is written without a cipher, so the PEM is unencrypted.
    return {Pem([&](BIO *b) { PEM_write_bio_X509(b, cert); }),
            Pem([&](BIO *b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
}

const TestCertificates *MakeAll() {
    // The set is never deleted, so the reference from Get stays valid up to and during the exit
    // handler.
    auto *s = new TestCertificates;
    KeyPtr caKey = NewKey();
    CertPtr ca = MakeCert("vestrune test CA", caKey.get(), nullptr, nullptr, true, nullptr, -1, 3650);
    s->caPem = Pem([&](BIO *b) { PEM_write_bio_X509(b, ca.get()); });
    const char *localSan = "DNS:localhost,IP:127.0.0.1,IP:::1";

    KeyPtr k1 = NewKey();
    // The temporary certificate lives until the end of the full expression, long enough for
    // PairOf; ca and caKey stay alive for all the signing.
    s->trusted = PairOf(MakeCert("localhost", k1.get(), ca.get(), caKey.get(), false, localSan, -1, 825).get(), k1.get());
    KeyPtr k2 = NewKey();
    s->selfSigned = PairOf(MakeCert("localhost", k2.get(), nullptr, nullptr, false, localSan, -1, 825).get(), k2.get());
    KeyPtr k3 = NewKey();
    const char *otherHost = "otherhost.vestrune.test";
    const std::string otherSan = std::string("DNS:") + otherHost;
    s->otherHost =
        PairOf(MakeCert(otherHost, k3.get(), ca.get(), caKey.get(), false, otherSan.c_str(), -1, 825).get(), k3.get());
    KeyPtr k4 = NewKey();
    s->expired = PairOf(MakeCert("localhost", k4.get(), ca.get(), caKey.get(), false, localSan, -30, -1).get(), k4.get());

    // The process id in the name keeps test processes running at the same time from overwriting
    // each other's CA file.
    s->caFile = (std::filesystem::temp_directory_path() / ("vestrune-test-ca-" + std::to_string(::getpid()) + ".pem"))
                    .string();
    std::ofstream out(s->caFile, std::ios::binary | std::ios::trunc);
    out << s->caPem;
    out.close();
    // The stream is checked after close so that a failed final flush is also reported.
    if (!out) throw std::runtime_error("test certificate: cannot write " + s->caFile);
    std::atexit([] {
        std::error_code ec;
        // The error code is ignored, so a file that is already gone does not disturb the exit.
        std::filesystem::remove(TestCertificates::Get().caFile, ec);
    });
    return s;
}

}  // namespace

const TestCertificates &TestCertificates::Get() {
    // A function-local static is initialized only once, even when first calls come from several
    // threads.
    static const TestCertificates *set = MakeAll();
    return *set;
}

}  // namespace testsupport
