#include "orm/base/digest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "orm/base/hex.h"

namespace orm {

namespace {

// Failures here mean a broken crypto library, not bad input.
[[noreturn]] void cryptoFault(const char* what) {
  throw std::runtime_error(std::string("openssl: ") + what);
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// An HMAC context with its digest already chosen; copies of it skip the algorithm lookups.
const EVP_MAC_CTX* hmacTemplate() {
  static const MacCtx tmpl = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) cryptoFault("HMAC nicht verfügbar");
    MacCtx ctx(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digestName[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    if (!ctx || EVP_MAC_CTX_set_params(ctx.get(), params) != 1) cryptoFault("HMAC nicht verfügbar");
    return ctx;
  }();
  return tmpl.get();
}

EVP_MD* sha256Algorithm() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!m) cryptoFault("SHA256 nicht verfügbar");
    return m;
  }();
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Digest hmacSHA256(std::string_view key, std::string_view data) {
  MacCtx ctx(EVP_MAC_CTX_dup(hmacTemplate()));
  // An empty key still needs a valid pointer (a null key would mean "keep the old key").
  static const unsigned char kNoKey = 0;
  const auto* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  Digest out{};
  size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), k, key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size())
    cryptoFault("HMAC fehlgeschlagen");
  return out;
}

Digest sha256(std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256Algorithm(), nullptr) != 1)
    cryptoFault("SHA256 fehlgeschlagen");
  for (auto p : parts)
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) cryptoFault("SHA256 fehlgeschlagen");
  Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size())
    cryptoFault("SHA256 fehlgeschlagen");
  return out;
}

std::string sha256Hex(std::string_view text) { return hexEncode(sha256({text})); }

}  // namespace orm
