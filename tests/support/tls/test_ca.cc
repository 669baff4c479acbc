/*
 * Builds X.509 certificates in memory with OpenSSL and returns them as PEM text. Create makes a
 * key and a self-signed CA certificate and keeps both in State; IssueServer makes a fresh key and
 * certificate per call and signs with the key in State. Both follow the same path: NewKey, NewCert
 * for the common fields, AddExtension per extension, X509_sign, then ToPem. The signature covers
 * the names and extensions, so these must be complete before signing. A failing OpenSSL call
 * becomes an Error through OpenSSLError, and the unique_ptr aliases release whatever was made
 * until then.
 */
#include "support/tls/test_ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <utility>

namespace vizuzado::testing {
namespace {

// One overload per OpenSSL type, so the same deleter serves all four aliases and the pointer type
// picks the matching free function.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;
using BioPtr = std::unique_ptr<BIO, Deleter>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter>;

// Takes the oldest entry of this thread's OpenSSL error queue, then clears the rest so that a
// later failure does not report a stale cause. With an empty queue the text stays "unknown error".
Error OpenSSLError(const char* what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Errorf("test CA: {}: {}", what, text);
}

Result<KeyPtr> NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(OpenSSLError("generating a key"));
  return key;
}

// `write` must return 1 on success, as the PEM_write_bio functions do.
Result<std::string> ToPem(const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return Fail(OpenSSLError("writing PEM"));
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // Copied with its size because the bytes belong to the BIO, which is freed on return, and carry
  // no terminating zero.
  return std::string(data, static_cast<size_t>(size));
}

// `value` uses OpenSSL's config syntax. "hash" is computed from the public key of `cert`, and
// "keyid:always" copies the subject key identifier of `issuer`, so both must be set beforehand. A
// self-signed certificate is passed as both.
Status AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // `ctx` starts uninitialised; this clears its database pointer, which the next call leaves
  // alone.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext appends a copy (-1 means at the end), so `ext` is still ours to free.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return Fail(OpenSSLError("adding an extension"));
  }
  return {};
}

// A certificate for `key` with subject CN=`common_name`, not yet signed. Issuer name is the
// subject's own until the caller sets it.
Result<CertPtr> NewCert(EVP_PKEY* key, const std::string& common_name,
                        std::chrono::seconds not_before = std::chrono::hours(-1),
                        std::chrono::seconds not_after = std::chrono::hours(24)) {
  CertPtr cert(X509_new());
  if (!cert) return Fail(OpenSSLError("making a certificate"));
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail(OpenSSLError("making a serial"));
  serial[0] &= 0x7f;  // positive
  // The number is converted into the certificate's own serial field, so `bn` is only temporary.
  // BN_free accepts null, which covers a failed BN_bin2bn.
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  // Extensions need version 3. The getm accessors point into the certificate, so the times are
  // written in place as offsets from now: the defaults give -3600 and +86400 seconds.
  if (!ok || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before.count()) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after.count()) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return Fail(OpenSSLError("filling a certificate"));
  }
  // This points into the certificate, so adding the CN changes it directly. X509_set_issuer_name
  // copies the name and therefore has to come after the CN. OpenSSL refuses a CN longer than 64
  // characters.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return Fail(OpenSSLError("naming a certificate"));
  }
  return cert;
}

}  // namespace

// The PEM text is encoded once in Create, which lets cert_pem() return a reference.
struct TestCA::State {
  KeyPtr key;
  CertPtr cert;
  std::string cert_pem;
};

TestCA::TestCA(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete State to
// delete it.
TestCA::TestCA(TestCA&&) noexcept = default;
TestCA& TestCA::operator=(TestCA&&) noexcept = default;
TestCA::~TestCA() = default;

const std::string& TestCA::cert_pem() const { return state_->cert_pem; }

Result<TestCA> TestCA::Create(const std::string& common_name) {
  auto state = std::make_unique<State>();
  auto key = NewKey();
  if (!key) return Fail(key.error());
  state->key = std::move(*key);
  auto cert = NewCert(state->key.get(), common_name);
  if (!cert) return Fail(cert.error());
  state->cert = std::move(*cert);
  X509* c = state->cert.get();
  for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                   std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto st = AddExtension(c, c, nid, value); !st) return Fail(st.error());
  }
  // X509_sign returns the signature's length, or 0 on failure, hence no comparison with 1.
  if (X509_sign(c, state->key.get(), EVP_sha256()) == 0) return Fail(OpenSSLError("signing"));
  auto pem = ToPem([c](BIO* bio) { return PEM_write_bio_X509(bio, c); });
  if (!pem) return Fail(pem.error());
  state->cert_pem = std::move(*pem);
  return TestCA(std::move(state));
}

Result<CertificateAndKey> TestCA::IssueServer(const ServerNames& names) const {
  return IssueServer(names, std::chrono::hours(-1), std::chrono::hours(24));
}

Result<CertificateAndKey> TestCA::IssueServer(const ServerNames& names,
                                              std::chrono::seconds not_before,
                                              std::chrono::seconds not_after) const {
  auto key = NewKey();
  if (!key) return Fail(key.error());
  std::string common_name = !names.dns.empty()   ? names.dns.front()
                            : !names.ips.empty() ? names.ips.front()
                                                 : "server";
  auto cert = NewCert(key->get(), common_name, not_before, not_after);
  if (!cert) return Fail(cert.error());
  X509* c = cert->get();
  // Replaces the issuer NewCert set; verifiers find the CA by matching this name with its subject.
  if (X509_set_issuer_name(c, X509_get_subject_name(state_->cert.get())) != 1) {
    return Fail(OpenSSLError("setting the issuer"));
  }
  std::string alt_names;
  for (const auto& dns : names.dns) alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : names.ips) alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
  std::vector<std::pair<int, std::string>> extensions = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  if (!alt_names.empty()) extensions.emplace_back(NID_subject_alt_name, alt_names);
  for (const auto& [nid, value] : extensions) {
    if (auto st = AddExtension(c, state_->cert.get(), nid, value); !st) return Fail(st.error());
  }
  // Signed with the CA's key, not with the new key the certificate carries.
  if (X509_sign(c, state_->key.get(), EVP_sha256()) == 0) return Fail(OpenSSLError("signing"));

  CertificateAndKey out;
  auto cert_pem = ToPem([c](BIO* bio) { return PEM_write_bio_X509(bio, c); });
  if (!cert_pem) return Fail(cert_pem.error());
  EVP_PKEY* k = key->get();
  // The null cipher leaves the private key unencrypted, so a server can load it without a
  // passphrase.
  auto key_pem = ToPem([k](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!key_pem) return Fail(key_pem.error());
  out.cert_pem = std::move(*cert_pem);
  out.key_pem = std::move(*key_pem);
  return out;
}

}  // namespace vizuzado::testing
