/*
 * Computes MD5 digests of passwords as 32 upper-case hex digits and compares them with stored
 * digests. PasswordDigest encodes UTF-8 text to GBK before hashing, and WirePasswordMatches tries
 * the received bytes both as raw GBK and as decoded UTF-8.
 */
#include "store/uPassword.h"

#include <openssl/evp.h>

#include "store/uEncoding.h"

namespace qv {

std::string Md5Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // Each digest byte gives two digits, high half first: 0x3A becomes "3A".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string PasswordDigest(std::string_view password) { return Md5Hex(Utf8ToGbk(password)); }

namespace {

bool DigestEquals(const std::string& d, std::string_view storedDigest) {
  // Digests of different lengths fail at once; only equal-length ones are compared byte by byte.
  if (d.size() != storedDigest.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(d[i]), b = static_cast<unsigned char>(storedDigest[i]);
    // Only the stored side is folded to upper case, because the computed side is always upper-case
    // hex: a stored "3a" equals a computed "3A".
    if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 32);
    diff |= static_cast<unsigned>(a ^ b);
  }
  return diff == 0;
}

}  // namespace

bool PasswordMatches(std::string_view password, std::string_view storedDigest) {
  return DigestEquals(PasswordDigest(password), storedDigest);
}

bool WirePasswordMatches(std::string_view wireBytes, std::string_view storedDigest) {
  // Both are always computed, so the time taken does not tell which matched.
  const bool asGbk = DigestEquals(Md5Hex(wireBytes), storedDigest);
  const bool asUtf8 = DigestEquals(PasswordDigest(AnyToUtf8(wireBytes)), storedDigest);
  return asGbk || asUtf8;
}

}  // namespace qv
