/*
 * Makes a throwaway certificate authority and one server certificate signed by it, all in memory,
 * and hands them out as PEM text. MakeTestPki generates two P-256 keys, has NewCert build the
 * self-signed authority first and then the server certificate that needs it as issuer, and turns
 * the results into strings with ToPem. Failures in making keys or certificates come back as an
 * Error that SslError fills from OpenSSL's error queue.
 */
#include "support/test_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace kelm::test {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Takes the oldest queued error and drops the rest, so leftovers do not show up in a later
// message; with an empty queue the text stays "unknown error".
Error SslError(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Errorf("make test certificate: {}: {}", what, buf);
}

Ptr<EVP_PKEY> NewKey() { return Ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets "hash" read the subject's public key and "keyid:always" read the issuer's key
  // identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Builds a certificate for key, signed by issuer_key (self-signed when issuer
// is null).
Result<Ptr<X509>> NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                          bool is_ca, const std::string& san) {
  Ptr<X509> cert(X509_new());
  if (!cert) return Fail(SslError("X509_new"));
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail(SslError("serial"));
  // Clearing the top bit keeps the serial's DER integer free of an extra leading zero byte: a
  // first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  // Valid from an hour ago, which tolerates a clock slightly behind, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kelm tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be filled in before this
  // point.
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  bool ok = AddExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  if (is_ca) {
    ok = ok && AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
    ok = ok && AddExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    ok = ok && AddExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
    if (!san.empty()) ok = ok && AddExt(cert.get(), iss, NID_subject_alt_name, san);
  }
  if (!ok) return Fail(SslError("extensions"));
  // Signed last because the signature covers the fields and extensions set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return Fail(SslError("sign"));
  return cert;
}

std::string ToPem(X509* cert) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // data points into memory the BIO owns, so it is copied before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string ToPem(EVP_PKEY* key) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<TestPki> MakeTestPki(const std::vector<std::string>& dns_names,
                            const std::vector<std::string>& ip_addresses) {
  Ptr<EVP_PKEY> ca_key = NewKey();
  Ptr<EVP_PKEY> srv_key = NewKey();
  if (!ca_key || !srv_key) return Fail(SslError("generate key"));
  auto ca = NewCert(ca_key.get(), "kelm test CA", nullptr, ca_key.get(), true, "");
  if (!ca) return Fail(ca.error());
  std::string san;
  // For the names a and b this gives "DNS:a,DNS:b"; the comma goes in only once san has content.
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  std::string cn = dns_names.empty() ? (ip_addresses.empty() ? "server" : ip_addresses[0]) : dns_names[0];
  auto leaf = NewCert(srv_key.get(), cn, ca->get(), ca_key.get(), false, san);
  if (!leaf) return Fail(leaf.error());
  TestPki out;
  out.ca_cert_pem = ToPem(ca->get());
  out.server.cert_pem = ToPem(leaf->get());
  out.server.key_pem = ToPem(srv_key.get());
  return out;
}

}  // namespace kelm::test
