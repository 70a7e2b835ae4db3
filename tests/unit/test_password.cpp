/*
 * Checks that PasswordDigest gives the capitalised hex MD5 of a password's bytes in the store
 * encoding, and that PasswordMatches accepts a right password against a stored digest in either
 * hex case and refuses a wrong password or an empty digest.
 */
#include <gtest/gtest.h>

#include "store/uPassword.h"

using namespace qv;

TEST(StorePassword, DigestsAreMd5OfGbkBytesInCapitals) {
  struct Case {
    const char* in;
    const char* md5;
  } cases[] = {
      // RFC 1321 test suite
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "90DAD17FCFF9DC007EECF3757E79146E"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
      // digested in the store encoding, not as UTF-8
      {"密码", "D2293E30F0C964C5F6242486AA8A483C"},
  };
  // Streaming the input makes a failure name the case that broke.
  for (const auto& c : cases) EXPECT_EQ(PasswordDigest(c.in), c.md5) << c.in;
  // A lowercase stored digest still matches.
  EXPECT_TRUE(PasswordMatches("密码", "d2f0a637706a4ff67f6a21ed070aa25c"));
  EXPECT_TRUE(PasswordMatches("abc", "90DAD17FCFF9DC007EECF3757E79146E"));
  EXPECT_FALSE(PasswordMatches("abd", "90DAD17FCFF9DC007EECF3757E79146E"));
  // An empty stored digest is refused, not treated as a match.
  EXPECT_FALSE(PasswordMatches("abc", ""));
}
