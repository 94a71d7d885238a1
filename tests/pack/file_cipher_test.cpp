/*
 * Enciphers short strings and deciphers them again, expecting the same text back under the same
 * key and a CipherError for a wrong key or altered body.
 */
#include "pack/file_cipher.h"

#include <gtest/gtest.h>

namespace konvero::pack {
namespace {

TEST(FileCipherTest, RoundTripWithTheSameKey) {
  std::string plain = R"({"ann":{"pwd":"x"}})";
  std::string body = Encipher(plain, "fifteen-chars!!");
  // The overhead is a constant added to the text's length, so these 19 characters give 19 +
  // CipherOverhead() bytes.
  EXPECT_EQ(body.size(), plain.size() + CipherOverhead());
  EXPECT_EQ(body.find("ann"), std::string::npos);
  EXPECT_EQ(Decipher(body, "fifteen-chars!!"), plain);
  EXPECT_NE(Encipher(plain, "fifteen-chars!!"), body);  // fresh salt and nonce each time
  EXPECT_EQ(Decipher(Encipher("", "k"), "k"), "");
}

TEST(FileCipherTest, WrongKeyAndDamageAreDetected) {
  std::string body = Encipher("secret user list", "right key");
  EXPECT_THROW(Decipher(body, "wrong key"), CipherError);
  for (size_t i : {size_t{0}, size_t{5}, size_t{30}, body.size() - 1}) {
    std::string damaged = body;
    // Flipping the lowest bit changes the byte whatever its value, so each pass differs from the
    // valid body in exactly one place.
    damaged[i] ^= 1;
    EXPECT_THROW(Decipher(damaged, "right key"), CipherError) << "byte " << i;
  }
  EXPECT_THROW(Decipher(body.substr(0, 20), "right key"), CipherError);
  // An empty body is an error, unlike the enciphered empty text above, which still carries the
  // overhead.
  EXPECT_THROW(Decipher("", "right key"), CipherError);
}

}  // namespace
}  // namespace konvero::pack
