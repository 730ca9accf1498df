#pragma once
// Field encryption: AES-GCM envelopes that name the key they were sealed with.

#include <memory>
#include <string>
#include <string_view>

#include "orm/base/error.h"

namespace orm {

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  struct Current {
    std::string id;
    std::string key;
  };
  // The key new values are sealed with.
  virtual Result<Current> CurrentKey() const = 0;
  // The key a stored value names.
  virtual Result<std::string> Key(std::string_view id) const = 0;
};

// The single-key provider; its id is always "static". The length is checked on use.
std::shared_ptr<const KeyProvider> StaticKey(std::string key);

// Envelope: 0x01, len(id), id, 12-byte nonce, ciphertext, 16-byte tag.
Result<std::string> encryptValue(const KeyProvider& keys, std::string_view plaintext);
Result<std::string> decryptValue(const KeyProvider& keys, std::string_view envelope);

}  // namespace orm
