/*
 * Makes a self-signed CA and a localhost server certificate signed by it, and keeps them as PEM
 * files under "tls" in the given folder. EnsureCertificates fills in the three paths, returns
 * early when all three files exist, and otherwise makes two P-256 keys, has MakeCert build and
 * sign the CA and then the server certificate, and writes the results through WritePem. The CA
 * comes first because its certificate and key sign the other one. The CA's key is never written,
 * so a missing file means a whole new set with a new CA.
 */
#include "testbed/Tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace testbed {

namespace {
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

constexpr int64_t kTenYearsS = int64_t(10) * 365 * 24 * 3600;

// The context ties the value text to `cert` and its issuer: "hash" for the subject key identifier
// is computed from the key in `cert`, so the public key must be set before this is called.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

// A null issuer makes the certificate its own signer, with its own name as issuer and `key` as the
// signing key. Returns an empty pointer when an extension or the signature fails.
Cert MakeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, int serial,
              bool ca) {
    Cert cert(X509_new());
    // X.509 counts versions from zero, so 2 means v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, so a client whose clock runs slightly behind still accepts a fresh
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kTenYearsS);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    bool ok = true;
    if (ca) {
        ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        ok = AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
             AddExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
             AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0)
        return {};
    return cert;
}

bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = cert ? PEM_write_X509(f, cert) == 1
                         : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose runs even after a failed write, and its result counts because buffered bytes may only
    // reach the disk here.
    return fclose(f) == 0 && ok;
}
}  // namespace

bool EnsureCertificates(const std::string& folder, TlsFiles* files, std::string* error) {
    const fs::path dir = fs::path(folder) / "tls";
    files->caFile = (dir / "ca.pem").string();
    files->certFile = (dir / "server.pem").string();
    files->keyFile = (dir / "server.key").string();
    std::error_code ec;
    if (fs::exists(files->caFile, ec) && fs::exists(files->certFile, ec) &&
        fs::exists(files->keyFile, ec)) {
        return true;
    }
    fs::create_directories(dir, ec);
    Key caKey(EVP_EC_gen("P-256"));
    Key serverKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey) {
        *error = "cannot generate keys";
        return false;
    }
    Cert ca = MakeCert(caKey.get(), "vxtestbed test CA", nullptr, nullptr, 1, true);
    if (!ca) {
        *error = "cannot make the CA certificate";
        return false;
    }
    Cert server = MakeCert(serverKey.get(), "localhost", ca.get(), caKey.get(), 2, false);
    if (!server) {
        *error = "cannot make the server certificate";
        return false;
    }
    // The key is written last: its presence marks a complete set.
    if (!WritePem(files->caFile, ca.get(), nullptr) ||
        !WritePem(files->certFile, server.get(), nullptr) ||
        !WritePem(files->keyFile, nullptr, serverKey.get())) {
        *error = "cannot write the certificates into " + dir.string();
        return false;
    }
    return true;
}

}  // namespace testbed
