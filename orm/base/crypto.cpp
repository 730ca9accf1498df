/*
 * Seals field values into AES-GCM envelopes that name their key, and opens them again.
 * encryptValue asks the KeyProvider for its current key, writes that key's id into the envelope
 * and encrypts behind it; decryptValue reads the id back, asks the provider for the matching key
 * and picks the cipher by key length. Opened plaintexts go into one process-wide, lock-guarded
 * table. decryptValue consults it only after the provider has answered, so a provider that refuses
 * an id also withholds the remembered plaintext.
 */
#include "orm/base/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "orm/base/random.h"
#include "orm/base/text.h"

namespace orm {

namespace {

constexpr unsigned char kFormat = 0x01;
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

class StaticKeyProvider final : public KeyProvider {
 public:
  explicit StaticKeyProvider(std::string key) : key_(std::move(key)) {}
  Result<Current> CurrentKey() const override {
    if (key_.size() != 32) return lengthError();
    return Current{"static", key_};
  }
  Result<std::string> Key(std::string_view id) const override {
    // The id is compared before the length, so an envelope naming another id gets the unknown-id
    // error even when the configured key has a wrong length.
    if (id != "static") return failf("orm: unbekannte Key-ID {}", quote(id));
    if (key_.size() != 32) return lengthError();
    return key_;
  }

 private:
  std::unexpected<Error> lengthError() const {
    return failf("orm: StaticKey braucht 32 Bytes (AES-256), hat {}", key_.size());
  }
  std::string key_;
};

// Fetched once: an implicit fetch on every seal costs more than the sealing itself.
const EVP_CIPHER* gcmFor(size_t keyLen) {
  // Local statics are initialised once even when threads race on the first call; later contexts
  // share these ciphers, which are never freed.
  static EVP_CIPHER* const c128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const c192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  static EVP_CIPHER* const c256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  switch (keyLen) {
    case 16:
      return c128;
    case 24:
      return c192;
    case 32:
      return c256;
    default:
      return nullptr;
  }
}

// Go's aes.KeySizeError text, so the wrapped cause reads as a peer would expect.
Error keySizeError(size_t n) { return Error(fmt::format("crypto/aes: invalid key size {}", n)); }

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Values already opened, by envelope: the same row is read again and again (a tenant's signing
// secret on every challenge), and the same envelope under the same key always opens to the
// same plaintext. The key is kept with the entry, so another key never gets a hit. Bounded:
// small envelopes only, and the whole table starts over once it is full.
class OpenedValues {
 public:
  static constexpr size_t kMaxEntries = 1024;
  static constexpr size_t kMaxEnvelope = 512;

  std::optional<std::string> find(std::string_view env, std::string_view key) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(env);
    if (it == map_.end() || it->second.key != key) return std::nullopt;
    // Copied out while the shared lock is held; a reference could dangle as soon as put clears the
    // table.
    return it->second.plain;
  }

  void put(std::string_view env, std::string_view key, const std::string& plain) {
    // With the id "static" an envelope adds 36 bytes, so plaintexts up to 476 bytes are
    // remembered; longer ones are decrypted on each read.
    if (env.size() > kMaxEnvelope) return;
    std::unique_lock lock(mu_);
    // Tested before the insert, so the table never grows past kMaxEntries.
    if (map_.size() >= kMaxEntries) map_.clear();
    map_.insert_or_assign(std::string(env), Entry{std::string(key), plain});
  }

 private:
  struct Entry {
    std::string key;
    std::string plain;
  };
  // Together with std::equal_to<> this lets find look up a string_view without building a
  // std::string first.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> map_;
};

OpenedValues& openedValues() {
  static OpenedValues* const v = new OpenedValues();  // never destroyed: used until exit
  return *v;
}

}  // namespace

std::shared_ptr<const KeyProvider> StaticKey(std::string key) {
  return std::make_shared<StaticKeyProvider>(std::move(key));
}

Result<std::string> encryptValue(const KeyProvider& keys, std::string_view plaintext) {
  auto cur = keys.CurrentKey();
  if (!cur) return fail(cur.error());
  // The length has to fit the single byte written at out[1], hence the upper bound of 255.
  if (cur->id.empty() || cur->id.size() > 255)
    return failf("orm: Key-ID {} muss 1–255 Bytes lang sein", quote(cur->id));
  const EVP_CIPHER* cipher = gcmFor(cur->key.size());
  if (!cipher) {
    Error cause = keySizeError(cur->key.size());
    return fail(wrapf(cause, "orm: Verschlüsselung: {}", cause.text()));
  }
  std::string out;
  // Sized in full before any pointer is taken: nonce and ct point into out, so nothing below may
  // make it reallocate. The id "static" and 6 bytes of plaintext give 2 + 6 + 12 + 6 + 16 = 42.
  out.resize(2 + cur->id.size() + kNonce + plaintext.size() + kTag);
  out[0] = static_cast<char>(kFormat);
  out[1] = static_cast<char>(cur->id.size());
  out.replace(2, cur->id.size(), cur->id);
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + 2 + cur->id.size());
  // Each call needs a fresh nonce: GCM loses its protection when one repeats under the same key.
  secureRandom(nonce, kNonce);
  auto* ct = nonce + kNonce;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order is fixed: cipher, then nonce length, then key and nonce, then data. Empty plaintext
  // skips the update, but the final call must still run, because the tag can be read only after
  // it. The tag lands directly behind the ciphertext, which GCM keeps as long as the plaintext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(cur->key.data()), nonce) != 1 ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(ctx.get(), ct, &len,
                         reinterpret_cast<const unsigned char*>(plaintext.data()),
                         static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, ct + plaintext.size()) != 1)
    return failf("orm: Verschlüsselung: openssl: {}", ERR_error_string(ERR_get_error(), nullptr));
  return out;
}

Result<std::string> decryptValue(const KeyProvider& keys, std::string_view env) {
  if (env.size() < 2 || static_cast<unsigned char>(env[0]) != kFormat)
    return failf("orm: unbekanntes Ciphertext-Format");
  // Read as unsigned, so a length byte of 0xFF means 255 and not -1.
  size_t l = static_cast<unsigned char>(env[1]);
  if (env.size() < l + 2) return failf("orm: Ciphertext beschädigt");
  std::string_view id = env.substr(2, l);
  auto key = keys.Key(id);
  if (!key) return fail(key.error());
  const EVP_CIPHER* cipher = gcmFor(key->size());
  if (!cipher) return fail(keySizeError(key->size()));
  std::string_view rest = env.substr(2 + l);
  if (rest.size() < kNonce) return failf("orm: Ciphertext beschädigt");
  // A hit skips decryption. That is sound because an entry is stored only after its tag verified
  // under this same key.
  if (auto hit = openedValues().find(env, *key)) return std::move(*hit);
  auto authFail = [&] {
    Error cause("cipher: message authentication failed");
    return fail(
        wrapf(cause, "orm: Entschlüsselung fehlgeschlagen (Key {}): {}", quote(id), cause.text()));
  };
  auto* nonce = reinterpret_cast<const unsigned char*>(rest.data());
  std::string_view sealed = rest.substr(kNonce);
  if (sealed.size() < kTag) return authFail();
  size_t n = sealed.size() - kTag;
  std::string plain(n, '\0');
  auto* ct = reinterpret_cast<const unsigned char*>(sealed.data());
  unsigned char tag[kTag];
  // Copied because the control call below takes a non-const pointer, while env is read-only.
  std::memcpy(tag, ct + n, kTag);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key->data()), nonce) != 1)
    return authFail();
  // These bytes are not yet authenticated; plain must not leave this function before the final
  // call has succeeded.
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                                 ct, static_cast<int>(n)) != 1)
    return authFail();
  // The expected tag has to be set before the final call, which compares it with the computed one.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) !=
          1)
    return authFail();
  openedValues().put(env, *key, plain);
  return plain;
}

}  // namespace orm
