#pragma once
// A self-signed certificate for 127.0.0.1 and localhost, made by the test with OpenSSL,
// for the HTTPS loopback server; the client is told to trust its PEM.
#include <memory>
#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace qvx::testing {

class TestCertificate {
public:
    // A new P-256 key and a certificate valid for one day.
    static std::shared_ptr<TestCertificate> create();
    ~TestCertificate();
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    const std::string& certificate_pem() const { return cert_pem_; }
    X509* certificate() const { return cert_; }
    EVP_PKEY* private_key() const { return key_; }

private:
    TestCertificate() = default;
    X509* cert_ = nullptr;
    EVP_PKEY* key_ = nullptr;
    std::string cert_pem_;
};

}  // namespace qvx::testing
