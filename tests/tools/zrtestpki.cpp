// Test PKI: writes a fresh certificate authority, one leaf certificate per common
// name asked for (signed by it) and an untrusted self-signed certificate into a
// directory, so that no key or certificate lives in the repository.
//
//   zrtestpki DIR CN...
//     DIR/ca.pem                      the authority's certificate
//     DIR/<CN>.pem, DIR/<CN>.key      each leaf and its key (PEM)
//     DIR/untrusted.pem, .key         self-signed, common name of the first CN
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

namespace {

EVP_PKEY* newKey()
{
    return EVP_EC_gen("P-256");
}

bool addExt(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        return false;
    }
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate of `key` named `cn`, signed by `signKey` as `issuer` (itself when null).
X509* makeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* signKey, long serial, bool ca)
{
    X509* cert = X509_new();
    if (cert == nullptr) {
        return nullptr;
    }
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* self = issuer != nullptr ? issuer : cert;
    const bool ok = (!ca || (addExt(cert, self, NID_basic_constraints, "critical,CA:TRUE") &&
                             addExt(cert, self, NID_key_usage, "critical,keyCertSign,cRLSign"))) &&
                    X509_sign(cert, signKey, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

bool writeCert(const std::string& path, X509* cert)
{
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    const bool ok = PEM_write_X509(f, cert) == 1;
    return fclose(f) == 0 && ok;
}

bool writeKey(const std::string& path, EVP_PKEY* key)
{
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return fclose(f) == 0 && ok;
}

// One leaf (or the untrusted self-signed one when `ca` is null) into DIR/<file>.
bool writeLeaf(const std::string& dir, const std::string& file, const char* cn, X509* ca, EVP_PKEY* caKey,
               long serial)
{
    EVP_PKEY* key = newKey();
    if (key == nullptr) {
        return false;
    }
    X509* cert = makeCert(cn, key, ca, ca != nullptr ? caKey : key, serial, false);
    const bool ok = cert != nullptr && writeCert(dir + "/" + file + ".pem", cert) &&
                    writeKey(dir + "/" + file + ".key", key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: zrtestpki DIR CN...\n");
        return 2;
    }
    const std::string dir = argv[1];
    EVP_PKEY* caKey = newKey();
    X509* ca = caKey != nullptr ? makeCert("zor test authority", caKey, nullptr, caKey, 1, true) : nullptr;
    bool ok = ca != nullptr && writeCert(dir + "/ca.pem", ca);
    for (int i = 2; ok && i < argc; ++i) {
        ok = writeLeaf(dir, argv[i], argv[i], ca, caKey, 100 + i);
    }
    ok = ok && writeLeaf(dir, "untrusted", argv[2], nullptr, nullptr, 99);
    X509_free(ca);
    EVP_PKEY_free(caKey);
    if (!ok) {
        fprintf(stderr, "zrtestpki: cannot write the certificates into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
