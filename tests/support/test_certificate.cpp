/*
 * Builds a throwaway TLS identity in memory: a key, then a certificate signed with that same key,
 * then its PEM text. The object owns both OpenSSL handles from the moment they are stored, so a
 * throw halfway through creation still frees them in the destructor.
 */
#include "support/test_certificate.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace qvx::testing {

namespace {
void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject because it signs itself; the "hash" key
    // identifier is computed from its public key, so the key must be set before.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("test certificate: bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}
}  // namespace

std::shared_ptr<TestCertificate> TestCertificate::create() {
    std::shared_ptr<TestCertificate> out(new TestCertificate());
    out->key_ = EVP_EC_gen("P-256");
    if (!out->key_) throw std::runtime_error("test certificate: key generation failed");

    X509* cert = X509_new();
    out->cert_ = cert;
    // Version numbers count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting 60 seconds in the past tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, out->key_);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(cert, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the fields and extensions set above.
    if (X509_sign(cert, out->key_, EVP_sha256()) == 0) throw std::runtime_error("test certificate: signing failed");

    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so the text is copied before the BIO is freed.
    out->cert_pem_.assign(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

TestCertificate::~TestCertificate() {
    if (cert_) X509_free(cert_);
    if (key_) EVP_PKEY_free(key_);
}

}  // namespace qvx::testing
