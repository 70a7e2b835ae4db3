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

}  // namespace qv
