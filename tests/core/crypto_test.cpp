/*
 * Checks the hashing, Base64, UUID, random, comparison, HMAC and Ed25519 helpers of tq::crypto
 * without shared state, so the tests may run in any order. Functions with a fixed answer are held
 * to known vectors, mostly in tables that name the failing row through SCOPED_TRACE. Random output
 * is checked by its form and by being distinct, since its value cannot be known beforehand. The
 * decoders and the signature check are also given input one step away from valid.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/crypto.h"

namespace {

namespace crypto = tq::crypto;

TEST(Crypto, Sha256MatchesKnownDigests) {
  struct Case {
    std::string input;
    std::string want;
  };
  // The last row gives its length because a string built from the bare literal would stop at the
  // leading NUL and be empty.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(crypto::sha256_hex(c.input), c.want);
  }
}

TEST(Crypto, StreamingSha256EqualsOneShotAndRestarts) {
  std::string big(1000003, 'a');
  crypto::Sha256 hasher;
  // The size is no multiple of 4096: 244 full pieces cover 999424 bytes and substr clips the last
  // to 579. The end lies 3 bytes past a 64-byte block, so a partial block is left to pad.
  for (std::size_t i = 0; i < big.size(); i += 4096) hasher.update(std::string_view(big).substr(i, 4096));
  EXPECT_EQ(hasher.finish_hex(), crypto::sha256_hex(big));
  // No reset comes between: finish_hex must leave the hasher as new, or the big input would leak
  // into this digest.
  hasher.update("abc");
  EXPECT_EQ(hasher.finish_hex(), crypto::sha256_hex("abc"));
}

TEST(Crypto, Base64EncodesKnownVectorsAndRoundTrips) {
  struct Case {
    std::string bytes, std, url;
  };
  // The last two rows reach the letters in which the alphabets differ: fb ff fe splits into the
  // six-bit groups 62, 63, 63, 62, which is +//+ in one and -__- in the other.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
      {"\xfb\xef", "++8=", "--8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(crypto::base64_encode(c.bytes), c.std);
    EXPECT_EQ(crypto::base64url_encode(c.bytes), c.url);
    EXPECT_EQ(crypto::base64_decode(c.std).value(), c.bytes);
    EXPECT_EQ(crypto::base64url_decode(c.url).value(), c.bytes);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  EXPECT_EQ(crypto::base64_decode(crypto::base64_encode(all)).value(), all);
  EXPECT_EQ(crypto::base64url_decode(crypto::base64url_encode(all)).value(), all);
}

TEST(Crypto, Base64DecodersRefuseNonCanonicalText) {
  // Bytes must have one spelling. In Zg== the g is 32, or 100000, whose low four bits are unused
  // and zero; h is 33, so Zh== would give the same byte f and is refused. Likewise Zm9= sets a
  // spare bit that Zm8= leaves zero.
  const char* bad_std[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding long
      "Zh==",      // leftover bits set
      "Zm9=",      // leftover bits set
      "Zm=v",      // padding inside
      "=Zm9",      // padding first
      "====",      // only padding
      "Zm9v\n",    // line break
      " Zm9v",     // white space
      "Zm9v Ymk=", // white space inside
      "Zm9-",      // url alphabet
      "Z",         // impossible length
  };
  for (const char* text : bad_std) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(crypto::base64_decode(text).has_value());
  }
  const char* bad_url[] = {
      "Zg==",  // padding refused
      "Zg=",   // padding refused
      "Zh",    // leftover bits set
      "Zm9",   // leftover bits set
      "Zm9+",  // standard alphabet
      "Zm9/",  // standard alphabet
      "Zm9vY", // impossible length
      "Zm 9",  // white space
  };
  for (const char* text : bad_url) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(crypto::base64url_decode(text).has_value());
  }
}

TEST(Crypto, UuidV4HasCanonicalLowerCaseFormWithVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = crypto::uuid_v4().value();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23)
        ASSERT_EQ(id[k], '-') << id;
      else
        ASSERT_TRUE(std::isdigit(id[k]) || (id[k] >= 'a' && id[k] <= 'f')) << id;
    }
    EXPECT_EQ(id[14], '4') << id;
    // The variant fixes the top two bits of this digit to 10 and leaves two free: 1000 to 1011,
    // which is 8 to b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Crypto, UuidFromBytesForcesOnlyVersionAndVariantBits) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  // Byte 6 keeps its low four bits and byte 8 its low six: ff becomes 4f and bf here, while 06 and
  // 08 become 46 and 88 below.
  EXPECT_EQ(crypto::uuid_v4_from(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<std::uint8_t, 16> counting;
  for (int i = 0; i < 16; ++i) counting[i] = std::uint8_t(i);
  EXPECT_EQ(crypto::uuid_v4_from(counting), "00010203-0405-4607-8809-0a0b0c0d0e0f");
}

TEST(Crypto, RandomHexHasRequestedLengthAndDiffers) {
  std::string a = crypto::random_hex(16).value();
  std::string b = crypto::random_hex(16).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(crypto::random_bytes(0).value(), "");
  EXPECT_EQ(crypto::random_bytes(48).value().size(), 48u);
}

TEST(Crypto, ConstantTimeEqualComparesWholeStrings) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // The row with NUL inside differs after it, so a comparison that stopped there, as C strings do,
  // would call the two equal.
  const Case cases[] = {
      {"token", "token", true},
      {"", "", true},
      {"token", "tokem", false},
      {"token", "token2", false},
      {"token", "", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {"token", std::string("token\0", 6), false},  // the shorter is not read as padded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(crypto::constant_time_equal(c.a, c.b), c.want);
  }
}

std::string from_hex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time, d7 giving the byte 215; an odd last digit would be dropped, and a
  // pair such as zz makes stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string hex(const std::array<std::uint8_t, 32>& bytes) {
  return crypto::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TEST(Crypto, HmacSha256MatchesKnownValues) {
  // RFC 4231, test cases 2 and 6 (a key longer than the block is hashed first).
  EXPECT_EQ(hex(crypto::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(crypto::hmac_sha256(std::string(131, '\xaa'),
                                    "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Crypto, DigestsEqualOnlyWhenEveryByteIs) {
  const auto a = crypto::sha256("token");
  auto b = a;
  EXPECT_TRUE(crypto::digests_equal(a, b));
  for (std::size_t i : {std::size_t{0}, std::size_t{17}, std::size_t{31}}) {
    // Start again from the equal digest, so that one flipped bit is the whole difference. First,
    // middle and last byte catch a comparison that starts late or stops early.
    b = a;
    b[i] ^= 0x01;
    EXPECT_FALSE(crypto::digests_equal(a, b)) << i;
  }
}

TEST(Crypto, Ed25519VerifiesTheKnownSignatureAndNothingElse) {
  // RFC 8032, section 7.1, test 1 (the empty message).
  const std::string key = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::string signature = from_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
      "d25bf5f0595bbe24655141438e7a100b");
  using Check = crypto::Ed25519Check;
  EXPECT_EQ(crypto::ed25519_verify(key, "", signature), Check::verified);
  EXPECT_EQ(crypto::ed25519_verify(key, "x", signature), Check::mismatch);
  // A key cut to 31 bytes has a result of its own, whereas a signature of the wrong length counts
  // as a mismatch below.
  EXPECT_EQ(crypto::ed25519_verify(key.substr(1), "", signature), Check::bad_key);
  signature[5] ^= 0x01;
  EXPECT_EQ(crypto::ed25519_verify(key, "", signature), Check::mismatch);
  EXPECT_EQ(crypto::ed25519_verify(key, "", signature.substr(1)), Check::mismatch);
}

}  // namespace
