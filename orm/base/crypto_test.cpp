/*
 * Exercises sealing and opening through the public functions alone: envelope layout, round trips,
 * key lengths, key ids and refusals. StaticKey serves most tests; small local providers supply the
 * key lengths and ids it cannot. Error texts are compared in full, so rewording a message in
 * crypto.cpp breaks these tests.
 */
#include "orm/base/crypto.h"

#include <gtest/gtest.h>

namespace orm {
namespace {

const std::string kKey(32, '\x42');

TEST(Crypto, EmptyPlaintextEnvelope) {
  auto keys = StaticKey(kKey);
  auto env = encryptValue(*keys, "");
  ASSERT_TRUE(env);
  // 2 header bytes, 6 for "static", 12 of nonce and 16 of tag; empty plaintext adds no ciphertext.
  ASSERT_EQ(env->size(), 36u);
  EXPECT_EQ((*env)[0], '\x01');
  EXPECT_EQ((*env)[1], '\x06');
  EXPECT_EQ(env->substr(2, 6), "static");
  auto plain = decryptValue(*keys, *env);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "");
}

TEST(Crypto, RoundTripAndFreshNonce) {
  auto keys = StaticKey(kKey);
  auto a = encryptValue(*keys, "geheim");
  auto b = encryptValue(*keys, "geheim");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 6u + 36u);
  // Key and plaintext are the same, so only the random nonce can make the envelopes differ.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*decryptValue(*keys, *a), "geheim");
}

// An envelope opened once is remembered; another key of the same id must still fail on it.
TEST(Crypto, OpenedAgainOnlyUnderTheSameKey) {
  auto keys = StaticKey(kKey);
  auto env = encryptValue(*keys, "signing-secret");
  ASSERT_TRUE(env);
  // The first pass decrypts and fills the table of opened values; the second is answered from it.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(*decryptValue(*keys, *env), "signing-secret");
  // The id matches and the envelope is in the table, but the stored key differs, so real
  // decryption runs and the tag fails.
  auto other = decryptValue(*StaticKey(std::string(32, '\x43')), *env);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            "orm: Entschlüsselung fehlgeschlagen (Key \"static\"): cipher: message "
            "authentication failed");
  EXPECT_EQ(*decryptValue(*keys, *env), "signing-secret");
}

TEST(Crypto, WrongKeyLength) {
  for (size_t n : {31u, 33u}) {
    auto keys = StaticKey(std::string(n, 'k'));
    std::string want = fmt::format("orm: StaticKey braucht 32 Bytes (AES-256), hat {}", n);
    auto env = encryptValue(*keys, "x");
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().text(), want);
    // Sealed with a valid key, so the refusal below comes from the opening key's length and not
    // from the envelope.
    auto good = encryptValue(*StaticKey(kKey), "x");
    auto plain = decryptValue(*keys, *good);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().text(), want);
  }
}

// Other providers may hand out AES-128 and AES-192 keys; no other length can seal.
TEST(Crypto, KeySizesOfOtherProviders) {
  struct Provider : KeyProvider {
    std::string key;
    Result<Current> CurrentKey() const override { return Current{"k", key}; }
    Result<std::string> Key(std::string_view) const override { return key; }
  };
  Provider p;
  for (size_t n : {16u, 24u, 32u}) {
    p.key = std::string(n, 'k');
    auto env = encryptValue(p, "x");
    ASSERT_TRUE(env) << n;
    EXPECT_EQ(*decryptValue(p, *env), "x");
  }
  for (size_t n : {0u, 20u, 64u}) {
    p.key = std::string(n, 'k');
    auto env = encryptValue(p, "x");
    ASSERT_FALSE(env) << n;
    EXPECT_EQ(env.error().text(),
              fmt::format("orm: Verschlüsselung: crypto/aes: invalid key size {}", n));
  }
}

TEST(Crypto, RefusalsOfStoredBytes) {
  auto keys = StaticKey(kKey);
  std::string env = *encryptValue(*keys, "payload");
  const std::string authFail =
      "orm: Entschlüsselung fehlgeschlagen (Key \"static\"): cipher: message authentication failed";

  // As long as "static", so the length byte still fits and the id lookup is what refuses it.
  std::string rotated = env;
  rotated.replace(2, 6, "rotatd");
  // 20 bytes, ending right after the nonce: it passes the format checks and fails for want of a
  // tag.
  std::string noTag = env.substr(0, 2 + 6 + 12);
  // "truncated id" keeps 3 of the 6 id bytes. "short tag" leaves 22 bytes after the nonce, read as
  // 6 of ciphertext and 16 of tag, so both are shifted and authentication fails.
  struct Case {
    std::string name, bytes, err;
  } cases[] = {
      {"empty", "", "orm: unbekanntes Ciphertext-Format"},
      {"one byte", "\x01", "orm: unbekanntes Ciphertext-Format"},
      {"version", "\x02" + env.substr(1), "orm: unbekanntes Ciphertext-Format"},
      {"truncated id", env.substr(0, 5), "orm: Ciphertext beschädigt"},
      {"truncated nonce", env.substr(0, 2 + 6 + 11), "orm: Ciphertext beschädigt"},
      {"unknown id", rotated, "orm: unbekannte Key-ID \"rotatd\""},
      {"no ciphertext and tag", noTag, authFail},
      {"short tag", env.substr(0, env.size() - 1), authFail},
  };
  for (const auto& c : cases) {
    auto plain = decryptValue(*keys, c.bytes);
    ASSERT_FALSE(plain) << c.name;
    EXPECT_EQ(plain.error().text(), c.err) << c.name;
  }
  // Every byte after the key id is covered by the tag.
  for (size_t i = 8; i < env.size(); ++i) {
    // Index 8 is the first nonce byte, after 2 header and 6 id bytes. A changed envelope is also a
    // different table key, so no remembered plaintext can answer for it.
    std::string flipped = env;
    flipped[i] ^= 0x01;
    auto plain = decryptValue(*keys, flipped);
    ASSERT_FALSE(plain) << i;
    EXPECT_EQ(plain.error().text(), authFail) << i;
  }
}

TEST(Crypto, KeyIDLength) {
  struct Provider : KeyProvider {
    std::string id;
    Result<Current> CurrentKey() const override { return Current{id, kKey}; }
    Result<std::string> Key(std::string_view) const override { return kKey; }
  };
  Provider p;
  auto env = encryptValue(p, "x");
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().text(), "orm: Key-ID \"\" muss 1–255 Bytes lang sein");
  // The largest length one byte can carry; opening the envelope again shows that the byte is read
  // back as unsigned.
  p.id = std::string(255, 'a');
  env = encryptValue(p, "x");
  ASSERT_TRUE(env);
  EXPECT_EQ(*decryptValue(p, *env), "x");
  p.id = std::string(256, 'a');
  EXPECT_FALSE(encryptValue(p, "x"));
}

}  // namespace
}  // namespace orm
