// Small shared functions: addresses, the wildcard matches of the access lists,
// names, MIME encoded words, RFC 822 dates, host and build information, quota
// sums and the console's unit conversions.
//
// All text is UTF-8. Trimming removes bytes up to and including the space from
// both ends; lower-casing affects ASCII letters only. None of these functions
// keeps state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/uDateTime.h"

namespace qv {

// ---- Addresses ------------------------------------------------------------

// Splits at the first '@'; without '@' the local part is the whole text and
// the domain part is empty.
std::pair<std::string, std::string> SplitAddress(std::string_view text);

// The text after the first '@'; empty without '@'.
std::string DomainPart(std::string_view text);

// The text before / after the first occurrence of `marker`, trimmed; the whole
// text trimmed when the marker does not occur.
std::string TextBefore(std::string_view text, std::string_view marker);
std::string TextAfter(std::string_view text, std::string_view marker);

// `Bob <b@x.example>` and `b@x.example` both give `b@x.example`.
std::string AddressPart(std::string_view text);

// `"Bob Smith" <b@x.example>` gives `Bob Smith`, `Bob <b@x>` gives `Bob`,
// `b@x (Bob)` gives `Bob`, a bare address gives the empty text.
std::string DisplayName(std::string_view text);

// `Bob <b@x.example>` and `b@x.example` both give `<b@x.example>`; the empty
// text stays empty.
std::string BracketedAddress(std::string_view text);

// Exactly one '@', not in the first position.
bool IsValidAddress(std::string_view text);

// 1-based position of the first / last occurrence of `c`, 0 when none.
std::size_t PosChar(char c, std::string_view text);
std::size_t LastPosChar(char c, std::string_view text);

// ---- Wildcard matches of the access lists ---------------------------------
//
// The candidate is trimmed and lower-cased, the pattern lower-cased but not
// trimmed; an empty candidate never matches. Only the first '*' counts.

// Equality without '*'; with '*', the text before it must be a prefix.
bool PrefixMatch(std::string_view candidate, std::string_view pattern);
// Equality without '*'; with '*', the text after it must be a suffix.
bool SuffixMatch(std::string_view candidate, std::string_view pattern);
// Equality; else, for a pattern with '*', local parts by PrefixMatch and
// domain parts by SuffixMatch (both split at their first '@').
bool MailboxMatch(std::string_view candidate, std::string_view pattern);

using TMatchFunction = bool (*)(std::string_view candidate, std::string_view pattern);

// True when any non-empty entry of `patterns` matches.
bool MatchesAny(std::string_view candidate, const std::vector<std::string>& patterns,
                TMatchFunction match);

// ---- Names and text -------------------------------------------------------

// False for control characters, the characters " ' ( ) * + , / : ; < = > ? @
// [ \ ] { | } and for "..". Bytes from 0x80 up are allowed; "" passes.
bool IsSafeName(std::string_view text);

// Removes every '.', '\', '?', '*' and '/'.
std::string StripPathChars(std::string_view text);

// A new entry after each separator; empty entries between separators are
// kept, a final empty entry is not added ("a,,b," gives a, "", b).
std::vector<std::string> Split(std::string_view text, char separator);

inline std::string Choose(bool flag, std::string a, std::string b) {
  return flag ? std::move(a) : std::move(b);
}
inline int Choose(bool flag, int a, int b) { return flag ? a : b; }

// ---- MIME encoded words ---------------------------------------------------

// Decodes the encoded words of a header value into UTF-8. Undeclared 8-bit
// text is taken as UTF-8 when valid, else GB18030; each word is converted
// from the charset it names. Throws std::runtime_error
// ("UUCODE: Message format error") for a malformed uuencoded word.
std::string DecodeMimeWords(std::string_view headerValue);

// "=XX" to the byte XX (an invalid pair gives 0), "=" CR LF dropped, a '='
// with fewer than two characters after it dropped with the rest.
std::string QuotedPrintableDecode(std::string_view text);

// One base64 run: groups of four give three bytes, each '=' in a group
// removes one; characters outside the alphabet add no bits.
std::string Base64Decode(std::string_view text);

// ---- Dates ----------------------------------------------------------------

inline constexpr std::array<std::string_view, 7> kShortDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                                   "Thu", "Fri", "Sat"};
inline constexpr std::array<std::string_view, 12> kShortMonthNames = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// `Sun, 15 May 2005 13:09:27 +0800` for the local time `dt` (the zone being
// the offset in force at that time) or for now.
std::string Rfc822Date(TDateTime dt);
std::string Rfc822DateNow();

// The local offset from UTC in force now as "+hhmm" / "-hhmm"; "-0000" when
// it cannot be told.
std::string ZoneText();

// The local offset from UTC in force now, in days (positive east).
double LocalOffsetDays();

// A Date: header value to local date-time; 0 when it cannot be read.
TDateTime ParseDate(std::string_view text);

// ---- Host and build information -------------------------------------------

// IPv4 `nameserver` entries of the resolver configuration, in order. Read
// once per change of the file (kept with its device, inode, size and times;
// a stat per call sees any change at once).
std::vector<std::string> DnsServers(const std::string& resolvConf = "/etc/resolv.conf");

// The version of this build.
bool GetVersionNumbers(int& major, int& minor, int& release, int& build);
// "5.2.2 Build 515".
std::string VersionText();
// The release time stamp of this build, local date-time (0 when unreadable).
TDateTime CompileDateTime();

// Sum of the account quotas of a domain directory: `SpaceQuota` of each
// Users/*/User.ini, 0 replaced by `MailboxQuota` MiB, negatives counting 0.
std::int64_t AllocatedSpace(const std::string& domainDir);

// ---- Console conversions --------------------------------------------------

// Rounds up; -1 for a negative input.
std::int64_t BytesToMiB(std::int64_t bytes);
// Multiplies by 1048576; -1 for a negative input.
std::int64_t MiBToBytes(std::int64_t mib);

// ---- Operating-system errors ----------------------------------------------

std::string OSErrorText(int errorNumber);
// The text of the current errno.
std::string LastOSErrorText();

}  // namespace qv
