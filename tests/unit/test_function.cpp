/*
 * Unit tests for the free helpers of store/uFunction.h: address parsing, wildcard matching, name
 * checks and splitting, MIME encoded-word, quoted-printable and Base64 decoding, date parsing and
 * formatting, host files, version data, quotas, unit conversions and OS error text. The date
 * fixtures set the TZ variable in SetUp and call tzset, so the C library and the helpers see a
 * known zone; TearDown restores the earlier TZ or removes it. FuncLocalTime checks the local-time
 * conversions against localtime_r and mktime. It first switches to another zone so that any kept
 * span has to be found again. Most tests are tables of input and expected output run under
 * SCOPED_TRACE, so a failure names its row.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "store/uFunction.h"
#include "support/TempStore.h"
#include "uBuildInfo.h"

namespace qv {
namespace {

// ---- Addresses ------------------------------------------------------------

TEST(FuncAddress, SplitAndDomainPart) {
  // The split is made at the first '@': "a@b@c" gives "a" and "b@c". Without an '@', the whole
  // text is the local part and the domain is empty.
  EXPECT_EQ(SplitAddress("bob@x.example"), std::make_pair(std::string("bob"), std::string("x.example")));
  EXPECT_EQ(SplitAddress("a@b@c"), std::make_pair(std::string("a"), std::string("b@c")));
  EXPECT_EQ(SplitAddress("bob"), std::make_pair(std::string("bob"), std::string()));
  EXPECT_EQ(SplitAddress("@x"), std::make_pair(std::string(), std::string("x")));
  EXPECT_EQ(DomainPart("a@b@c"), "b@c");
  EXPECT_EQ(DomainPart("bob"), "");
}

TEST(FuncAddress, TextBeforeAndAfterTrim) {
  // Both split at the first marker and trim the result. Without the marker, both return the whole
  // trimmed text.
  EXPECT_EQ(TextBefore("  ab > cd ", ">"), "ab");
  EXPECT_EQ(TextAfter("  ab > cd > e ", ">"), "cd > e");
  EXPECT_EQ(TextBefore("  no marker  ", ">"), "no marker");
  EXPECT_EQ(TextAfter("  no marker  ", ">"), "no marker");
}

struct AddressCase {
  const char* text;
  const char* address;
  const char* display;
  const char* bracketed;
};

TEST(FuncAddress, AddressDisplayNameAndBrackets) {
  // Rows cover a display name before angle brackets, a bare address, a quoted name holding commas
  // and parentheses, and a parenthesized comment after the address. In that last row the comment
  // becomes the display name but also stays in the address. Also covered: an unclosed quote, a
  // missing '<' or '>', and empty input.
  const AddressCase cases[] = {
      {"Bob <b@x.example>", "b@x.example", "Bob", "<b@x.example>"},
      {"b@x.example", "b@x.example", "", "<b@x.example>"},
      {"\"Bob Smith\" <b@x.example>", "b@x.example", "Bob Smith", "<b@x.example>"},
      {"b@x.example (Bob)", "b@x.example (Bob)", "Bob", "<b@x.example (Bob)>"},
      {"  <b@x.example>  ", "b@x.example", "", "<b@x.example>"},
      {"\"Smith, Bob (Sales)\" <b@x.example> trailer", "b@x.example", "Smith, Bob (Sales)",
       "<b@x.example>"},
      {"\"unterminated <b@x>", "b@x", "unterminated <b@x>", "<b@x>"},
      {"Bob <b@x.example", "b@x.example", "Bob", "<b@x.example>"},
      {"b@x.example>", "b@x.example", "", "<b@x.example>"},
      {"张三 <zs@x.example>", "zs@x.example", "张三", "<zs@x.example>"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AddressPart(c.text), c.address);
    EXPECT_EQ(DisplayName(c.text), c.display);
    EXPECT_EQ(BracketedAddress(c.text), c.bracketed);
  }
}

TEST(FuncAddress, ValidAddressAndPositions) {
  // An address is valid with exactly one '@' and a non-empty local part; an empty domain is
  // accepted.
  EXPECT_TRUE(IsValidAddress("a@b"));
  EXPECT_TRUE(IsValidAddress("a@"));
  EXPECT_FALSE(IsValidAddress("@b"));
  EXPECT_FALSE(IsValidAddress("a@b@c"));
  EXPECT_FALSE(IsValidAddress("ab"));
  EXPECT_FALSE(IsValidAddress(""));

  // Positions are 1-based and 0 means not found, so the two '@' in "a@b@c" are at 2 and 4.
  EXPECT_EQ(PosChar('@', "a@b@c"), 2u);
  EXPECT_EQ(LastPosChar('@', "a@b@c"), 4u);
  EXPECT_EQ(PosChar('a', "a"), 1u);
  EXPECT_EQ(PosChar('x', "abc"), 0u);
  EXPECT_EQ(LastPosChar('x', ""), 0u);
}

// ---- Wildcard matches -----------------------------------------------------

struct MatchCase {
  const char* candidate;
  const char* pattern;
  bool expected;
};

TEST(FuncMatch, PrefixMatch) {
  // Only the text before the first '*' is matched, as a prefix. A pattern without '*' must equal
  // the candidate. The candidate is trimmed, the pattern is not, and both are compared in lower
  // case.
  const MatchCase cases[] = {
      {"192.168.1.5", "192.168.*", true},
      {"192.168.1.5", "192.168.1", false},
      {"192.168.1.5", "192.168.1.5", true},
      {" 192.168.1.5 ", "192.168.1.5", true},   // candidate trimmed
      {"192.168.1.5", " 192.168.1.5", false},   // pattern not trimmed
      {"192.168.1.5", "192.*.9", true},         // text after '*' ignored
      {"192.168.1.5", "*", true},
      {"10.0.0.1", "192.*", false},
      {"ABC", "a*", true},                      // both lower-cased
      {"abc", "A*", true},
      {"", "*", false},                         // empty candidate never matches
      {"   ", "", false},
      {"abc", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " ~ " + c.pattern);
    EXPECT_EQ(PrefixMatch(c.candidate, c.pattern), c.expected);
  }
}

TEST(FuncMatch, SuffixMatch) {
  // Only the text after the first '*' is matched, as a suffix. So "*x.*" looks for a literal "x.*"
  // ending and fails. "*.x.example" needs the dot, so the bare "x.example" does not match.
  const MatchCase cases[] = {
      {"mail.x.example", "*x.example", true},
      {"mail.x.example", "*.x.example", true},
      {"x.example", "*.x.example", false},
      {"mail.x.example", "x.example", false},
      {"X.Example", "x.example", true},
      {"mail.x.example", "ignored*x.example", true},  // text before '*' ignored
      {"mail.x.example", "*x.*", false},              // only the first '*' counts
      {"mail.x.example", "*", true},
      {"", "*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " ~ " + c.pattern);
    EXPECT_EQ(SuffixMatch(c.candidate, c.pattern), c.expected);
  }
}

TEST(FuncMatch, MailboxMatch) {
  // Candidate and pattern are split at '@' and each side is matched with its own wildcards. Both
  // sides of the candidate must be non-empty.
  const MatchCase cases[] = {
      {"Sales@X.example", "sales@x.example", true},
      {"Sales@X.example", "sal*@*.example", true},
      {"Sales@X.example", "*@y.example", false},
      {"Sales@X.example", "*@x.example", true},
      {"Sales@X.example", "SALES@X.EXAMPLE", true},
      {"sales@x.example", "sales@y.example", false},
      {"sales@x.example", "sales", false},
      {"sales@x.example", "s*", false},       // no '@' in the pattern: domain must be empty
      {"sales", "s*", false},                 // an empty domain part never matches either
      {"sales@mail.x.example", "*@*x.example", true},
      {"@x.example", "*@x.example", false},   // empty local part never matches
      {"  ", "*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " ~ " + c.pattern);
    EXPECT_EQ(MailboxMatch(c.candidate, c.pattern), c.expected);
  }
}

TEST(FuncMatch, MatchesAnySkipsEmptyEntries) {
  // The empty entry is skipped rather than matched, and an empty candidate matches nothing.
  const std::vector<std::string> ips = {"", "10.*", "192.168.1.5"};
  EXPECT_TRUE(MatchesAny("10.1.2.3", ips, PrefixMatch));
  EXPECT_TRUE(MatchesAny("192.168.1.5", ips, PrefixMatch));
  EXPECT_FALSE(MatchesAny("192.168.1.6", ips, PrefixMatch));
  EXPECT_FALSE(MatchesAny("", {""}, PrefixMatch));
  EXPECT_FALSE(MatchesAny("x", {}, SuffixMatch));
  EXPECT_TRUE(MatchesAny("a@spam.example", {"*@*spam.example"}, MailboxMatch));
}

// ---- Names and text -------------------------------------------------------

TEST(FuncName, SafeName) {
  // Accepted names include the empty name, a single dot, spaces, non-ASCII text, DEL and some
  // punctuation. Rejected are "..", slashes, control characters, quotes, brackets, '@' and the
  // other listed symbols.
  for (const char* ok : {"sales-2005", "", "a.b", "a b", "张三", "~x_y!#$%&", "a\x7f"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(IsSafeName(ok));
  }
  for (const char* bad : {"a..b", "..", "a/b", "a b@", "a\tb", "\x1f", "a\\b", "a|b", "{x}", "[x]",
                          "a\"b", "a'b", "(", ")", "*", "+", ",", ":", ";", "<", "=", ">", "?"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsSafeName(bad));
  }
}

TEST(FuncName, StripPathCharsAndChoose) {
  // '.', '/', '\\', '?' and '*' are removed and all other characters kept. Choose acts as a
  // conditional expression for any one type.
  EXPECT_EQ(StripPathChars("../a\\b?c*d/e.f"), "abcdef");
  EXPECT_EQ(StripPathChars("收件箱"), "收件箱");
  EXPECT_EQ(Choose(true, "a", "b"), "a");
  EXPECT_EQ(Choose(false, std::string("a"), std::string("b")), "b");
  EXPECT_EQ(Choose(false, 1, 2), 2);
}

TEST(FuncName, Split) {
  using V = std::vector<std::string>;
  // Only one trailing empty field is dropped, so "a,," keeps one empty entry and "," gives a
  // single empty entry. Empty text gives no entries.
  const std::pair<const char*, V> cases[] = {
      {"a,b,c", V{"a", "b", "c"}},
      {"a,,b", V{"a", "", "b"}},
      {"a,b,", V{"a", "b"}},    // no final empty entry
      {"a,,", V{"a", ""}},
      {",a", V{"", "a"}},
      {",", V{""}},
      {"", V{}},
      {"abc", V{"abc"}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Split(text, ','), expected);
  }
}

// ---- MIME encoded words ---------------------------------------------------

TEST(FuncEncodedWord, DecodesWords) {
  // Charset names and the method letter are read without regard to case, and a "*language" suffix
  // on the charset is ignored. In Q text '_' decodes to a space, an unknown method letter is
  // decoded as Q, and U is one uuencoded line. White space between two encoded words is kept.
  // Plain text is trimmed, and unterminated words are left as written.
  const std::pair<const char*, const char*> cases[] = {
      {"=?gb2312?B?1tDOxA==?=", "中文"},
      {"=?GBK?Q?=D6=D0=CE=C4?=", "中文"},
      {"=?UTF-8?B?5Lit5paH?=", "中文"},
      {"=?utf-8?b?5Lit5paH?=", "中文"},               // method letter in small letters
      {"=?utf-8?Q?=E4=B8=AD=E6=96=87?=", "中文"},
      {"=?iso-8859-1?Q?caf=E9?=", "café"},
      {"=?x?Q?a_b?=", "a b"},
      {"=?x?Q?=41?=", "A"},                             // encoded text starting with '='
      {"=?x?Q?=41=42?= c", "AB c"},
      {"=?x?X?a_b?=", "a b"},                           // unknown method: Q
      {"=?us-ascii?U?#0V%T?=", "Cat"},                  // one uuencoded line
      {"=?utf-8*zh?Q?=E4=B8=AD?=", "中"},               // language suffix of the charset
      {"=?utf-8?Q?a?= =?utf-8?Q?b?=", "a b"},           // white space between words kept
      {"=?utf-8?Q?a?=\t =?utf-8?Q?b?=", "a\t b"},
      {"=?utf-8?Q?a?==?utf-8?Q?b?=", "ab"},
      {"Re: =?UTF-8?B?5Lit5paH?= (2)", "Re: 中文 (2)"},
      {"  plain text  ", "plain text"},
      {"=?utf-8?Q?unterminated", "=?utf-8?Q?unterminated"},
      {"a =? b", "a =? b"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(DecodeMimeWords(in), out);
  }
}

TEST(FuncEncodedWord, UndeclaredEightBitText) {
  // Raw GBK bytes in a header are read as GB18030; raw UTF-8 is kept.
  EXPECT_EQ(DecodeMimeWords("\xD6\xD0\xCE\xC4 =?utf-8?B?5Lit?="), "中文 中");
  // Raw UTF-8 before an encoded word passes through unchanged.
  EXPECT_EQ(DecodeMimeWords("中文 =?gb2312?B?1tDOxA==?="), "中文 中文");
}

TEST(FuncEncodedWord, DecodedTextIsScannedAgain) {
  // A '=' before the word and the decoded "?utf-8?Q?y?=" form a new word.
  EXPECT_EQ(DecodeMimeWords("==?x?Q?=3Futf-8=3FQ=3Fy=3F=3D?="), "y");
  // A word that decodes to a complete word.
  EXPECT_EQ(DecodeMimeWords("=?x?B?PT91dGYtOD9RP3o/PQ==?="), "z");  // "=?utf-8?Q?z?="
}

TEST(FuncEncodedWord, MalformedUuencodeThrows) {
  // The test fails if no exception is thrown, and it also checks the runtime_error message text.
  try {
    DecodeMimeWords("=?x?U?#0V~T?=");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "UUCODE: Message format error");
  }
}

TEST(FuncEncodedWord, LongHeadersStayFast) {
  // Each input repeats its word 20000 times. The third input is 200000 '=' and a '?' that never
  // form a word, so it must come back unchanged.
  const int n = 20000;
  std::string in, expected, in2, expected2;
  for (int i = 0; i < n; ++i) {
    in += "=?utf-8?B?5Lit?=";
    expected += "中";
    in2 += "=?iso-8859-1?Q?=E9?=";  // decoded text longer than its word's bytes after conversion
    expected2 += "é";
  }
  // All three decodes together must finish within ten seconds by the steady clock.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(DecodeMimeWords(in), expected);
  EXPECT_EQ(DecodeMimeWords(in2), expected2);
  EXPECT_EQ(DecodeMimeWords(std::string(200000, '=') + "?"), std::string(200000, '=') + "?");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(FuncEncodedWord, QuotedPrintable) {
  // Hex digits may be lower case, and a soft line break "=\r\n" is removed. An invalid hex pair
  // decodes to a NUL byte, which is why the expected string is built with an explicit length. An
  // escape cut off at the end is dropped, and '_' is kept, unlike in Q words.
  EXPECT_EQ(QuotedPrintableDecode("a=3Db=3d"), "a=b=");
  EXPECT_EQ(QuotedPrintableDecode("soft=\r\nbreak"), "softbreak");
  EXPECT_EQ(QuotedPrintableDecode("bad=ZZpair"), std::string("bad\0pair", 8));
  EXPECT_EQ(QuotedPrintableDecode("end=4"), "end");
  EXPECT_EQ(QuotedPrintableDecode("end="), "end");
  EXPECT_EQ(QuotedPrintableDecode("a_b"), "a_b");
}

TEST(FuncEncodedWord, Base64) {
  // Missing padding is accepted, as the short final group shows.
  EXPECT_EQ(Base64Decode("1tDOxA=="), "\xD6\xD0\xCE\xC4");
  EXPECT_EQ(Base64Decode("QUJD"), "ABC");
  EXPECT_EQ(Base64Decode("QUI="), "AB");
  EXPECT_EQ(Base64Decode("QQ=="), "A");
  EXPECT_EQ(Base64Decode("QUJDRA"), "ABCD");  // short final group
  EXPECT_EQ(Base64Decode("+/+/"), "\xFB\xFF\xBF");
  EXPECT_EQ(Base64Decode(""), "");
  // A character outside the alphabet takes a place but adds no bits.
  EXPECT_EQ(Base64Decode("Q!=="), "@");
}

// ---- Dates ----------------------------------------------------------------

class FuncDate : public ::testing::Test {
 protected:
  // SetUp saves any existing TZ and then sets "CST-8", which in POSIX notation is eight hours east
  // of UTC.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (tz) savedTz_ = tz;
    UseZone("CST-8");
  }
  void TearDown() override {
    // TearDown puts back the saved TZ, or removes TZ if there was none, and calls tzset so later
    // tests see the restored zone.
    if (hadTz_)
      setenv("TZ", savedTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  static TDateTime Local(int y, int mo, int d, int h, int mi, int s) {
    // Builds a TDateTime from local date and time fields. A failed encode is reported and leaves
    // 0.
    TDateTime dt = 0;
    EXPECT_TRUE(EncodeDateTime(y, mo, d, h, mi, s, 0, dt));
    return dt;
  }

 private:
  bool hadTz_ = false;
  std::string savedTz_;
};

TEST_F(FuncDate, ParseDateTable) {
  // With the local zone at UTC+8: 10:00 at -0100 is 11:00 UTC, shown as 19:00. Zone text other
  // than an offset, GMT included, counts as +0000. Month names are matched only in their exact
  // capitalized three-letter form, so "may" and "February" read as January. Two-digit years below
  // 50 go to the 2000s, 50 and above to the 1900s.
  const std::pair<const char*, const char*> cases[] = {
      // Local zone is UTC+8.
      {"Sat, 1 Jan 05 10:00:00 -0100", "2005-01-01 19:00:00"},
      {"1/5/2005 10:00", "2005-05-01 18:00:00"},               // no zone: +0000
      {"Sun, 15 May 2005 13:09:27 +0800", "2005-05-15 13:09:27"},
      {"15 May 2005 13:09:27 +0800", "2005-05-15 13:09:27"},   // no day name
      {"  Sun, 15 May 2005 13:09:27 +0800  ", "2005-05-15 13:09:27"},
      {"Sun, 15 May 2005 13:09:27 +0800 (CST)", "2005-05-15 13:09:27"},
      {"Sun, 15 May 2005 13:09 +0800", "2005-05-15 13:09:00"},  // no seconds
      {"Sun, 15 May 2005 13:09:27 GMT", "2005-05-15 21:09:27"},
      {"Sun, 15 May 2005 13:09:27 EST", "2005-05-15 21:09:27"}, // other zone text: +0000
      {"Sun, 15 May 2005 13:09:27 +0530", "2005-05-15 15:39:27"},
      {"Sun, 15 may 2005 13:09:27 +0800", "2005-01-15 13:09:27"},  // name in small letters
      {"Sun, 15 February 2005 13:09:27 +0800", "2005-01-15 13:09:27"},
      {"Fri, 31 Dec 2004 20:00:00 -0500", "2005-01-01 09:00:00"},  // crosses the year
      {"15 May 49 00:00:00 +0000", "2049-05-15 08:00:00"},
      {"15 May 50 00:00:00 +0000", "1950-05-15 08:00:00"},
      {"15 May 99 00:00:00 +0000", "1999-05-15 08:00:00"},
      {"15 Dec 2005", "2005-12-15 08:00:00"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const TDateTime dt = ParseDate(text);
    // ParseDate returns 0 when it cannot read the text, so a zero result stops the row before the
    // format comparison.
    ASSERT_NE(dt, 0);
    EXPECT_EQ(FormatDateTime(dt), expected);
  }
}

TEST_F(FuncDate, UnreadableDatesGiveZero) {
  // Each of these gives 0: empty or unreadable text, a zero day, month or year, a day past the end
  // of its month, hour 24, minute 60, and a numeric month of 13.
  for (const char* text : {"", "garbage", "Sun,", "0 Jan 2005 10:00:00 +0000", "15 0 2005",
                           "15 May 0 10:00:00", "30 Feb 2005 10:00:00 +0000",
                           "15 May 2005 24:00:00 +0000", "15 May 2005 10:60:00 +0000",
                           "15 13 2005 10:00:00"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseDate(text), 0);
  }
}

TEST_F(FuncDate, PaddedDaysAndStrayMarkersAreReadLikeMailersWriteThem) {
  // Several mailers pad a one-digit day with a second space.
  EXPECT_EQ(ParseDate("Thu,  5 May 2005 10:00:00 +0800"), ParseDate("Thu, 5 May 2005 10:00:00 +0800"));
  EXPECT_NE(ParseDate("Sun,  15 May 2005 10:00:00 +0000"), 0);
  // A stray "=?" in plain text does not swallow the encoded word after it.
  EXPECT_EQ(DecodeMimeWords("a =? b =?utf-8?Q?x?="), "a =? b x");
  EXPECT_EQ(DecodeMimeWords("why =? =?gb2312?B?1tDOxA==?="), "why =? 中文");
}

TEST_F(FuncDate, ZoneTextAndOffset) {
  // The offset is written as sign and HHMM. "XYZ3:45" lies 3 h 45 min west, so it gives "-0345"
  // and -225/1440 of a day.
  EXPECT_EQ(ZoneText(), "+0800");
  EXPECT_DOUBLE_EQ(LocalOffsetDays(), 8.0 / 24.0);
  UseZone("IST-5:30");
  EXPECT_EQ(ZoneText(), "+0530");
  UseZone("XYZ3:45");
  EXPECT_EQ(ZoneText(), "-0345");
  EXPECT_DOUBLE_EQ(LocalOffsetDays(), -225.0 / 1440.0);
  UseZone("UTC0");
  EXPECT_EQ(ZoneText(), "+0000");
}

TEST_F(FuncDate, Rfc822Format) {
  // The weekday is computed from the date, and a one-digit day is written without padding.
  EXPECT_EQ(Rfc822Date(Local(2005, 5, 15, 13, 9, 27)), "Sun, 15 May 2005 13:09:27 +0800");
  EXPECT_EQ(Rfc822Date(Local(2004, 2, 29, 0, 0, 5)), "Sun, 29 Feb 2004 00:00:05 +0800");
  EXPECT_EQ(Rfc822Date(Local(2005, 12, 3, 23, 59, 59)), "Sat, 3 Dec 2005 23:59:59 +0800");
  // The zone is the one in force at the time given.
  UseZone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(Rfc822Date(Local(2005, 1, 10, 8, 0, 0)), "Mon, 10 Jan 2005 08:00:00 -0500");
  EXPECT_EQ(Rfc822Date(Local(2005, 7, 14, 8, 0, 0)), "Thu, 14 Jul 2005 08:00:00 -0400");
}

TEST_F(FuncDate, FormatAndParseRoundTrip) {
  for (const char* tz : {"CST-8", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30"}) {
    UseZone(tz);
    for (TDateTime dt : {Local(2005, 5, 15, 13, 9, 27), Local(2005, 1, 1, 0, 0, 0),
                         Local(2021, 7, 4, 12, 30, 1), Local(1999, 12, 31, 23, 59, 59)}) {
      SCOPED_TRACE(std::string(tz) + " " + Rfc822Date(dt));
      // Formatting to RFC 822 text and parsing it back must give the same local time in every
      // zone, the half-hour zone and daylight-saving zone included.
      EXPECT_EQ(FormatDateTime(ParseDate(Rfc822Date(dt))), FormatDateTime(dt));
    }
  }
  const TDateTime now = Now();
  // The current time must parse back within two seconds, written as 2/86400 of a day.
  EXPECT_NEAR(ParseDate(Rfc822DateNow()), now, 2.0 / 86400);
}

// The local-time conversions that keep the zone of a span agree with the C
// library, also right around the changes of offset, in a half-hour zone and
// in the skipped and repeated hours.
class FuncLocalTime : public FuncDate {
 protected:
  // A new zone for the next conversion: a conversion under another zone
  // first, so the span of the next time is found and kept afresh (the kept
  // span otherwise stays with the first time asked under a zone).
  static void Fresh(const char* tz) {
    UseZone("ZZZ7");
    struct tm lt {};
    // A conversion at time 0 under the throwaway zone replaces whatever span was kept for the zone
    // under test.
    LocalTime(0, lt);
    UseZone(tz);
  }
  // Every field of the result must equal localtime_r's, including tm_gmtoff and the zone
  // abbreviation text.
  static void ExpectSameTm(std::time_t t) {
    SCOPED_TRACE("t=" + std::to_string(t));
    struct tm want {}, got {};
    ASSERT_NE(localtime_r(&t, &want), nullptr);
    ASSERT_TRUE(LocalTime(t, got));
    EXPECT_EQ(got.tm_year, want.tm_year);
    EXPECT_EQ(got.tm_mon, want.tm_mon);
    EXPECT_EQ(got.tm_mday, want.tm_mday);
    EXPECT_EQ(got.tm_hour, want.tm_hour);
    EXPECT_EQ(got.tm_min, want.tm_min);
    EXPECT_EQ(got.tm_sec, want.tm_sec);
    EXPECT_EQ(got.tm_wday, want.tm_wday);
    EXPECT_EQ(got.tm_yday, want.tm_yday);
    EXPECT_EQ(got.tm_isdst, want.tm_isdst);
    EXPECT_EQ(got.tm_gmtoff, want.tm_gmtoff);
    ASSERT_NE(got.tm_zone, nullptr);
    EXPECT_STREQ(got.tm_zone, want.tm_zone);
  }
  // The local time of local seconds (t + offset) maps back as mktime maps it.
  static void ExpectSameBack(std::int64_t local) {
    // The local seconds are split into fields with gmtime_r, and mktime with tm_isdst = -1 gives
    // the reference instant. LocalToUnix must give the same instant for the same fields, even in
    // skipped or repeated hours.
    const std::time_t l = static_cast<std::time_t>(local);
    struct tm f {};
    gmtime_r(&l, &f);
    SCOPED_TRACE("local seconds " + std::to_string(local));
    struct tm m = f;
    m.tm_isdst = -1;
    const std::time_t want = mktime(&m);
    EXPECT_EQ(LocalToUnix(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec), want);
  }
  // The instants where the offset of the current zone changes in [from, to).
  static std::vector<std::time_t> Changes(std::time_t from, std::time_t to) {
    // The scan goes hour by hour. When two hour marks differ in offset, a binary search keeps
    // off(lo) != off(hi) until they are one second apart; hi is then the first second under the
    // new offset.
    std::vector<std::time_t> out;
    auto off = [](std::time_t t) {
      struct tm lt {};
      localtime_r(&t, &lt);
      return lt.tm_gmtoff;
    };
    for (std::time_t t = from; t < to; t += 3600) {
      if (off(t) == off(t + 3600)) continue;
      std::time_t lo = t, hi = t + 3600;  // off(lo) != off(hi): the change is in (lo, hi]
      while (hi - lo > 1) {
        const std::time_t mid = lo + (hi - lo) / 2;
        (off(mid) == off(lo) ? lo : hi) = mid;
      }
      out.push_back(hi);
    }
    return out;
  }
};

TEST_F(FuncLocalTime, AgreesWithTheLibraryInEveryZone) {
  const std::time_t now = std::time(nullptr);
  const std::time_t y2021 = 1609459200;  // 2021-01-01 00:00 UTC
  struct Zone {
    const char* tz;
    std::size_t changes;  // in 2021
  };
  for (const Zone& zone : {Zone{"CST-8", 0}, Zone{"EST5EDT,M3.2.0,M11.1.0", 2},
                           Zone{"CET-1CEST,M3.5.0,M10.5.0/3", 2}, Zone{"IST-5:30", 0},
                           // changes in the middle of a quarter of an hour
                           Zone{"AAA3BBB,M3.2.0/2:10:07,M11.1.0/1:50", 2},
                           Zone{"XYZ3:45", 0}, Zone{"UTC0", 0}}) {
    SCOPED_TRACE(zone.tz);
    UseZone(zone.tz);
    // Each daylight-saving zone must show exactly two changes in the year scanned; fixed zones
    // show none.
    const std::vector<std::time_t> changes = Changes(y2021, y2021 + 365 * 86400);
    ASSERT_EQ(changes.size(), zone.changes);
    // Sample times include negative times, the edges of the signed 32-bit range, and a time in the
    // next century.
    std::vector<std::time_t> times = {0, -1, -86400 * 400 - 7, y2021, y2021 - 1, 951782400 /* 2000-02-29 */,
                                      2147483647, 2147483648LL, 4102444800LL /* 2100-01-01 */};
    // Times without a local time fail as in the library, and break nothing.
    for (std::time_t t : {std::numeric_limits<std::time_t>::max(), std::numeric_limits<std::time_t>::min(),
                          std::time_t{1} << 60}) {
      Fresh(zone.tz);
      struct tm lt {};
      EXPECT_FALSE(LocalTime(t, lt));
    }
    for (std::time_t c : changes)
      for (std::time_t d : {-3 * 3600 - 901, -3 * 3600 - 1, -901, -900, -2, -1, 0, 1, 899, 900, 1800,
                            3 * 3600, 3 * 3600 + 900, 3 * 3600 + 1800})
        times.push_back(c + d);
    for (std::time_t t : times) {
      // Fresh makes the first check find t's span anew and the second read it from what was kept.
      // The neighbouring seconds and the local-time mappings back then run against that kept span.
      Fresh(zone.tz);
      ExpectSameTm(t);  // the span of t just found
      ExpectSameTm(t);  // and from what was kept
      ExpectSameTm(t + 1);
      ExpectSameTm(t - 1);
      ExpectSameBack(static_cast<std::int64_t>(t) + 3600);
      struct tm lt {};
      ASSERT_TRUE(LocalTime(t, lt));
      ExpectSameBack(static_cast<std::int64_t>(t) + lt.tm_gmtoff);
    }
    // Near now the kept span follows the time asked.
    for (std::time_t d = -3600; d <= 3600; d += 300) {
      ExpectSameTm(now + d);
      struct tm lt {};
      ASSERT_TRUE(LocalTime(now + d, lt));
      ExpectSameBack(static_cast<std::int64_t>(now + d) + lt.tm_gmtoff);
    }
    // Local times in the skipped and the repeated hour (and around them) map
    // back as mktime maps them, whatever span is kept.
    for (std::time_t c : changes) {
      struct tm before {};
      const std::time_t last = c - 1;
      ASSERT_NE(localtime_r(&last, &before), nullptr);
      // local is the wall-clock time reached at the change under the old offset. For a forward
      // change, local+0 to local+3599 fall in the skipped hour; for a backward change they fall in
      // the repeated hour.
      const std::int64_t local = static_cast<std::int64_t>(c) + before.tm_gmtoff;
      for (std::int64_t d : {-4 * 3600, -3600 - 1, -3600, -1800, -1, 0, 1, 1800, 3599, 3600, 3601, 4 * 3600}) {
        Fresh(zone.tz);
        ExpectSameTm(c);
        ExpectSameBack(local + d);
        ExpectSameBack(local + d);
      }
    }
  }
}

TEST_F(FuncLocalTime, ANewZoneIsUsedAtOnce) {
  const std::time_t now = std::time(nullptr);
  struct tm lt {};
  UseZone("CST-8");
  ASSERT_TRUE(LocalTime(now, lt));
  EXPECT_EQ(lt.tm_gmtoff, 8 * 3600);
  const int y = lt.tm_year + 1900, mo = lt.tm_mon + 1, d = lt.tm_mday, h = lt.tm_hour, mi = lt.tm_min,
            s = lt.tm_sec;
  // Under CST-8, the local fields of now must map back to now exactly.
  EXPECT_EQ(LocalToUnix(y, mo, d, h, mi, s), now);
  // Same quarter of an hour, another zone: nothing of the first is used.
  UseZone("IST-5:30");
  ASSERT_TRUE(LocalTime(now, lt));
  EXPECT_EQ(lt.tm_gmtoff, 5 * 3600 + 1800);
  EXPECT_STREQ(lt.tm_zone, "IST");
  // The same local fields read under IST give an instant shifted by 8 h - 5 h 30 min, that is now
  // + 9000 s. This shows that nothing was kept from CST-8.
  EXPECT_EQ(LocalToUnix(y, mo, d, h, mi, s), now + 8 * 3600 - (5 * 3600 + 1800));
  // The zone of the system (no TZ) is another zone again.
  unsetenv("TZ");
  tzset();
  struct tm want {};
  ASSERT_NE(localtime_r(&now, &want), nullptr);
  ASSERT_TRUE(LocalTime(now, lt));
  EXPECT_EQ(lt.tm_gmtoff, want.tm_gmtoff);
  EXPECT_EQ(lt.tm_hour, want.tm_hour);
  // And the conversions built on them follow.
  UseZone("EST5EDT,M3.2.0,M11.1.0");
  ASSERT_NE(localtime_r(&now, &want), nullptr);
  ASSERT_TRUE(LocalTime(now, lt));
  EXPECT_EQ(lt.tm_gmtoff, want.tm_gmtoff);
  UseZone("UTC0");
  EXPECT_EQ(ZoneText(), "+0000");
  // Converting to TDateTime and back must return the same second under each zone.
  EXPECT_EQ(UnixFromDateTime(DateTimeFromUnix(now)).tv_sec, now);
  UseZone("CST-8");
  EXPECT_EQ(ZoneText(), "+0800");
  EXPECT_EQ(UnixFromDateTime(DateTimeFromUnix(now)).tv_sec, now);
}

// Threads that keep finding new spans and threads that read the kept one all
// get the library's answer.
TEST_F(FuncLocalTime, ConcurrentConversionsAgree) {
  // Four threads run 2000 conversions each. Each thread writes only its own slot of wrong, so no
  // counter is shared.
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
  const std::time_t now = std::time(nullptr);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([i, now, &wrong] {
      for (int k = 0; k < 2000; ++k) {
        // Odd threads step across spans near now (each a new span), even ones stay in one.
        const std::time_t t = now + (i % 2 ? (k % 8 - 4) * 900 + k % 900 : 0);
        struct tm want {}, got {};
        localtime_r(&t, &want);
        struct tm back = want;
        back.tm_isdst = -1;
        const std::time_t wantBack = mktime(&back);
        if (!LocalTime(t, got) || got.tm_hour != want.tm_hour || got.tm_min != want.tm_min ||
            got.tm_gmtoff != want.tm_gmtoff ||
            LocalToUnix(want.tm_year + 1900, want.tm_mon + 1, want.tm_mday, want.tm_hour, want.tm_min,
                        want.tm_sec) != wantBack)
          ++wrong[static_cast<std::size_t>(i)];
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// ---- Host and build information -------------------------------------------

TEST(FuncHost, DnsServersFromResolverFile) {
  test::TempStore store;
  // The file mixes lines that must be skipped with lines that must be read: comments starting with
  // '#' or ';', a "search" line, leading blanks and tabs, a trailing "#" comment, and a
  // "nameserver" line with no value.
  store.put("resolv.conf",
            "# comment\n"
            "search x.example\n"
            "nameserver 10.0.0.1\n"
            "nameserver ::1\n"
            "  nameserver\t192.168.1.1  # trailing\n"
            "nameserver fe80::1%eth0\n"
            "nameserver\n"
            "; nameserver 1.1.1.1\n"
            "nameserver 999.1.1.1\n"
            "nameserver 8.8.8.8\n");
  EXPECT_EQ(DnsServers(store.path("resolv.conf")),
            (std::vector<std::string>{"10.0.0.1", "192.168.1.1", "8.8.8.8"}));
  // A missing file gives an empty list.
  EXPECT_TRUE(DnsServers(store.path("missing.conf")).empty());
}

// The servers are kept per file identity: every change of the file (in
// place with the same size, replaced, removed, back again) is seen by the
// next call, also when the earlier text was settled and kept.
TEST(FuncHost, DnsServersSeeEveryChangeOfTheFile) {
  test::TempStore store;
  const std::string conf = store.path("resolv.conf");
  // The 80 ms pause lets each change settle before the next two reads.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(80)); };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> servers;
  };
  const std::vector<Step> steps = {
      {"first", [&] { store.put("resolv.conf", "nameserver 10.0.0.1\n"); }, {"10.0.0.1"}},
      {"same size in place", [&] { store.put("resolv.conf", "nameserver 10.0.0.2\n"); }, {"10.0.0.2"}},
      {"replaced by rename",
       [&] {
         store.put("resolv.new", "nameserver 10.0.0.3\nnameserver 10.0.0.4\n");
         // An ASSERT inside this lambda returns only from the lambda; the failure is still
         // recorded for the test.
         ASSERT_EQ(std::rename(store.path("resolv.new").c_str(), conf.c_str()), 0);
       },
       {"10.0.0.3", "10.0.0.4"}},
      {"removed", [&] { ASSERT_EQ(std::remove(conf.c_str()), 0); }, {}},
      {"back", [&] { store.put("resolv.conf", "nameserver 10.0.0.5\n"); }, {"10.0.0.5"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(DnsServers(conf), step.servers);  // changed just now: read
    settle();
    EXPECT_EQ(DnsServers(conf), step.servers);  // settled: kept
    EXPECT_EQ(DnsServers(conf), step.servers);  // and served from what was kept
  }
}

TEST(FuncHost, VersionAndBuildTime) {
  int major = -1, minor = -1, release = -1, build = -1;
  // The version numbers must equal the build macros, and VersionText joins them as
  // "major.minor.release Build build".
  ASSERT_TRUE(GetVersionNumbers(major, minor, release, build));
  EXPECT_EQ(major, QV_VERSION_MAJOR);
  EXPECT_EQ(minor, QV_VERSION_MINOR);
  EXPECT_EQ(release, QV_VERSION_RELEASE);
  EXPECT_EQ(build, QV_VERSION_BUILD);
  EXPECT_EQ(VersionText(), std::to_string(major) + "." + std::to_string(minor) + "." +
                               std::to_string(release) + " Build " + std::to_string(build));
  // The compile time, formatted, must equal the QV_BUILD_TIME text.
  EXPECT_EQ(FormatDateTime(CompileDateTime()), QV_BUILD_TIME);
}

class FuncQuota : public test::StoreTest {};

TEST_F(FuncQuota, AllocatedSpaceSumsAccountQuotas) {
  // Per user: a's positive SpaceQuota counts as bytes. b has SpaceQuota 0, so its MailboxQuota of
  // 3 is counted in MiB, 3 × 1048576. c's negative SpaceQuota adds nothing, even with a
  // MailboxQuota. d shows that values beyond 32 bits are kept. e's negative MailboxQuota adds
  // nothing, and f has no User.ini.
  const std::string dom = "Domains/x.example/Users/";
  store.put(dom + "a/User.ini", "SpaceQuota=5000\r\n");
  store.put(dom + "b/User.ini", "MailboxQuota=3\r\nSpaceQuota=0\r\n");
  store.put(dom + "c/User.ini", "SpaceQuota=-7\r\nMailboxQuota=9\r\n");
  store.put(dom + "d/User.ini", "SpaceQuota=5000000000\r\n");
  store.put(dom + "e/User.ini", "MailboxQuota=-2\r\n");
  store.put(dom + "f/other.txt", "");
  EXPECT_EQ(AllocatedSpace(store.path("Domains/x.example")), 5000 + 3 * 1048576LL + 5000000000LL);
  // A domain with no directory sums to 0.
  EXPECT_EQ(AllocatedSpace(store.path("Domains/none.example")), 0);
}

TEST_F(FuncQuota, UsersFolderFoundWithoutRegardToCase) {
  // Lower-case "users" and "user.ini" are found.
  store.put("Domains/y.example/users/a/user.ini", "SpaceQuota=42\r\n");
  EXPECT_EQ(AllocatedSpace(store.path("Domains/y.example")), 42);
}

// ---- Console conversions and OS errors ------------------------------------

TEST(FuncConvert, BytesAndMiB) {
  // Byte counts round up to whole MiB, so 1048577 gives 2, and -1 stays -1. INT64_MAX gives
  // INT64_MAX / 1048576 + 1 without overflow.
  const std::pair<std::int64_t, std::int64_t> toMiB[] = {
      {0, 0}, {1, 1}, {1048576, 1}, {1048577, 2}, {3 * 1048576LL, 3}, {-1, -1},
      {INT64_MAX, INT64_MAX / 1048576 + 1}};
  for (const auto& [bytes, mib] : toMiB) EXPECT_EQ(BytesToMiB(bytes), mib) << bytes;
  EXPECT_EQ(MiBToBytes(0), 0);
  EXPECT_EQ(MiBToBytes(3), 3 * 1048576LL);
  // A negative MiB count gives -1, and 4096 MiB gives 2^32 bytes, past the 32-bit range.
  EXPECT_EQ(MiBToBytes(-5), -1);
  EXPECT_EQ(MiBToBytes(4096), 4294967296LL);
}

TEST(FuncConvert, OSErrorText) {
  // The text equals strerror for the code, and LastOSErrorText reads errno. An unknown code still
  // yields non-empty text.
  EXPECT_EQ(OSErrorText(ENOENT), std::strerror(ENOENT));
  errno = EACCES;
  EXPECT_EQ(LastOSErrorText(), std::strerror(EACCES));
  EXPECT_FALSE(OSErrorText(123456).empty());
}

}  // namespace
}  // namespace qv
