// Account password digests: MD5 of the password's GBK bytes as 32 upper-case
// hexadecimal digits. Account passwords are stored only in this form.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// `password` is UTF-8; it is digested in its store encoding (GBK).
std::string PasswordDigest(std::string_view password);

// MD5 of raw bytes as upper-case hex.
std::string Md5Hex(std::string_view bytes);

// Compares a password with a stored digest, without regard to case, in time
// independent of where they differ.
bool PasswordMatches(std::string_view password, std::string_view storedDigest);

// A password as it came over the wire (POP3 PASS, SMTP AUTH): clients send
// GBK or UTF-8, and many GBK texts are also valid UTF-8 (专业, 一). Matches
// when the digest of the bytes taken as GBK, or of the text decoded as UTF-8
// and encoded to GBK, is the stored one.
bool WirePasswordMatches(std::string_view wireBytes, std::string_view storedDigest);

}  // namespace qv
