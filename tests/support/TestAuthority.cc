/*
 * Builds a small certificate authority with OpenSSL for tests and issues server certificates from
 * it. The constructor makes a P-256 key and a self-signed CA certificate, signs it and writes it
 * as PEM. Issue makes a fresh key on each call, fills a certificate whose issuer name and
 * authority key identifier come from the CA, signs it with the CA key and writes certificate and
 * key to the folder. OpenSSL objects live in unique_ptrs with matching free functions, and Require
 * turns every failed call into a runtime_error. Keys sits behind a pointer, so the header needs no
 * OpenSSL types, and it holds the serial counter that the const Issue advances.
 */
#include "support/TestAuthority.h"

#include <cstdio>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kvtest {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using File = std::unique_ptr<std::FILE, FileClose>;

void Require(bool done, const char* what) {
    if (!done) {
        throw std::runtime_error(std::string("test authority: cannot ") + what);
    }
}

Key NewKey() {
    Key key(EVP_EC_gen("P-256"));
    Require(key != nullptr, "make a key");
    return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    // The context carries issuer and subject so that values such as "hash" and "keyid:always" can
    // be computed from their keys.
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    Require(extension != nullptr, "make an extension");
    // X509_add_ext stores a copy, so the extension is freed here either way, before Require can
    // throw.
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    Require(added, "add an extension");
}

// An unsigned certificate of subject commonName for key, issued by issuer
// (itself when null).
Cert NewCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer, long serial) {
    Cert cert(X509_new());
    Require(cert != nullptr, "make a certificate");
    X509_NAME* subject = X509_get_subject_name(cert.get());
    // Version 2 is X.509 v3, which extensions need; the && chain stops at the first failing step,
    // and a certificate without an issuer uses its own subject as issuer name.
    Require(
        X509_set_version(cert.get(), 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr &&
            X509_set_pubkey(cert.get(), key) == 1 &&
            X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject) == 1,
        "fill a certificate");
    return cert;
}

// X509_sign returns the signature's size, so only a positive result counts as done.
void Sign(X509* cert, EVP_PKEY* signer) { Require(X509_sign(cert, signer, EVP_sha256()) > 0, "sign a certificate"); }

void WriteCert(const std::filesystem::path& path, X509* cert) {
    File file(std::fopen(path.c_str(), "w"));
    Require(file != nullptr && PEM_write_X509(file.get(), cert) == 1, "write a certificate");
}

void WriteKey(const std::filesystem::path& path, EVP_PKEY* key) {
    File file(std::fopen(path.c_str(), "w"));
    // The null cipher and password arguments write the key unencrypted.
    Require(file != nullptr && PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "write a key");
}

}  // namespace

struct TestAuthority::Keys {
    Key key;
    Cert cert;
    long issued = 1;  // the last serial number given
};

TestAuthority::TestAuthority(std::filesystem::path folder, const std::string& name)
    : m_folder(std::move(folder)), m_certFile(m_folder / (name + "-ca.pem")), m_keys(std::make_unique<Keys>()) {
    m_keys->key = NewKey();
    // The CA takes serial 1 and issued starts at 1, so the first Issue call hands out serial 2.
    m_keys->cert = NewCertificate(name + " test authority", m_keys->key.get(), nullptr, 1);
    AddExtension(m_keys->cert.get(), m_keys->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(m_keys->cert.get(), m_keys->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The subject key identifier lets each issued certificate's "keyid:always" extension find the
    // CA's key identifier.
    AddExtension(m_keys->cert.get(), m_keys->cert.get(), NID_subject_key_identifier, "hash");
    // Signing comes after all extensions are added, since the signature covers them.
    Sign(m_keys->cert.get(), m_keys->key.get());
    WriteCert(m_certFile, m_keys->cert.get());
}

TestAuthority::~TestAuthority() = default;

IssuedCertificate TestAuthority::Issue(const std::string& fileName, const std::vector<std::string>& altNames) const {
    Key key = NewKey();
    Cert cert = NewCertificate(fileName, key.get(), m_keys->cert.get(), ++m_keys->issued);
    std::string names;
    for (const std::string& name : altNames) {
        names += (names.empty() ? "" : ",") + name;
    }
    AddExtension(cert.get(), m_keys->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), m_keys->cert.get(), NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), m_keys->cert.get(), NID_authority_key_identifier, "keyid:always");
    // With no alt names the certificate gets no subjectAltName extension at all.
    if (!names.empty()) {
        AddExtension(cert.get(), m_keys->cert.get(), NID_subject_alt_name, names);
    }
    // Signed with the CA's key, not the new key, which only ends up in the .key file.
    Sign(cert.get(), m_keys->key.get());
    IssuedCertificate issued{m_folder / (fileName + ".pem"), m_folder / (fileName + ".key")};
    WriteCert(issued.certFile, cert.get());
    WriteKey(issued.keyFile, key.get());
    return issued;
}

}  // namespace kvtest
