#include "store/uFunction.h"
#include "store/uText.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <time.h>
#include <unordered_map>

#include <sys/stat.h>

#include "store/uEncoding.h"
#include "store/uFileIdentity.h"
#include "store/uSettings.h"
#include "store/uStore.h"
#include "uBuildInfo.h"

namespace qv {

namespace {

constexpr std::int64_t kMiB = 1048576;


bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Non-negative decimal digits only; `def` for anything else (or overflow).
int DigitsToInt(std::string_view s, int def = 0) {
  if (s.empty() || s.size() > 9) return def;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return def;
    v = v * 10 + (c - '0');
  }
  return v;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// One uuencoded line: the first character gives the byte count.
std::string UUDecodeLine(std::string_view line) {
  auto value = [](char c) -> unsigned {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < ' ' || u > '`') throw std::runtime_error("UUCODE: Message format error");
    return (u - ' ') & 0x3F;
  };
  std::string out;
  if (line.empty()) return out;
  const std::size_t count = value(line[0]);
  line.remove_prefix(1);
  for (std::size_t i = 0; i < line.size() && out.size() < count; i += 4) {
    unsigned v = 0;
    std::size_t chars = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      v <<= 6;
      if (i + k < line.size()) {
        v |= value(line[i + k]);
        ++chars;
      }
    }
    // A short final group yields the bytes its characters cover.
    const std::size_t bytes = chars == 4 ? 3 : (chars > 0 ? chars - 1 : 0);
    const char b[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    for (std::size_t k = 0; k < bytes && out.size() < count; ++k) out.push_back(b[k]);
  }
  return out;
}

// The encoding letter, '?' and the encoded text of one word, decoded to bytes.
std::string DecodeWordText(std::string_view part) {
  char method = 'Q';
  if (part.size() >= 2 && part[1] == '?') {
    char l = part[0];
    if (l >= 'a' && l <= 'z') l = static_cast<char>(l - 'a' + 'A');
    if (l == 'B' || l == 'Q' || l == 'U') method = l;
  }
  part.remove_prefix(part.size() < 2 ? part.size() : 2);
  switch (method) {
    case 'B':
      return Base64Decode(part);
    case 'U':
      return UUDecodeLine(part);
    default: {
      std::string t(part);
      for (char& c : t)
        if (c == '_') c = ' ';
      return QuotedPrintableDecode(t);
    }
  }
}

// Local offset from UTC in seconds at time t; false when unknown.
bool OffsetAt(std::time_t t, long& seconds) {
  struct tm lt {};
  if (!LocalTime(t, lt)) return false;
  seconds = lt.tm_gmtoff;
  return true;
}

std::string FormatZone(bool known, long seconds) {
  if (!known) return "-0000";
  const char sign = seconds < 0 ? '-' : '+';
  long minutes = (seconds < 0 ? -seconds : seconds) / 60;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, (minutes / 60) % 100, minutes % 60);
  return buf;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// ---- Addresses ------------------------------------------------------------

std::pair<std::string, std::string> SplitAddress(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) return {std::string(text), std::string()};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

std::string DomainPart(std::string_view text) { return SplitAddress(text).second; }

std::string TextBefore(std::string_view text, std::string_view marker) {
  const std::size_t p = text.find(marker);
  if (marker.empty() || p == std::string_view::npos) return Trim(text);
  return Trim(text.substr(0, p));
}

std::string TextAfter(std::string_view text, std::string_view marker) {
  const std::size_t p = text.find(marker);
  if (marker.empty() || p == std::string_view::npos) return Trim(text);
  return Trim(text.substr(p + marker.size()));
}

std::string AddressPart(std::string_view text) { return TextBefore(TextAfter(text, "<"), ">"); }

std::string DisplayName(std::string_view text) {
  const std::string_view t = TrimView(text);
  auto between = [&](char open, char close) {
    const std::size_t a = t.find(open);
    const std::size_t b = t.find(close, a + 1);
    return Trim(t.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1));
  };
  if (t.find('"') != std::string_view::npos) return between('"', '"');
  if (const std::size_t lt = t.find('<'); lt != std::string_view::npos) return Trim(t.substr(0, lt));
  if (t.find('(') != std::string_view::npos) return between('(', ')');
  return {};
}

std::string BracketedAddress(std::string_view text) {
  std::string_view t = TrimView(text);
  if (const std::size_t lt = t.find('<'); lt != std::string_view::npos) {
    t = t.substr(lt);
    const std::size_t gt = t.find('>');
    if (gt != std::string_view::npos) t = t.substr(0, gt + 1);
  }
  std::string r(t);
  if (r.empty()) return r;
  if (r.front() != '<') r.insert(r.begin(), '<');
  if (r.back() != '>') r.push_back('>');
  return r;
}

bool IsValidAddress(std::string_view text) {
  const std::size_t at = text.find('@');
  return at != std::string_view::npos && at > 0 && text.find('@', at + 1) == std::string_view::npos;
}

std::size_t PosChar(char c, std::string_view text) {
  const std::size_t p = text.find(c);
  return p == std::string_view::npos ? 0 : p + 1;
}

std::size_t LastPosChar(char c, std::string_view text) {
  const std::size_t p = text.rfind(c);
  return p == std::string_view::npos ? 0 : p + 1;
}

// ---- Wildcard matches -----------------------------------------------------

bool PrefixMatch(std::string_view candidate, std::string_view pattern) {
  const std::string c = LowerAscii(TrimView(candidate));
  if (c.empty()) return false;
  const std::string p = LowerAscii(pattern);
  const std::size_t star = p.find('*');
  if (star == std::string::npos) return c == p;
  return StartsWith(c, std::string_view(p).substr(0, star));
}

bool SuffixMatch(std::string_view candidate, std::string_view pattern) {
  const std::string c = LowerAscii(TrimView(candidate));
  if (c.empty()) return false;
  const std::string p = LowerAscii(pattern);
  const std::size_t star = p.find('*');
  if (star == std::string::npos) return c == p;
  return EndsWith(c, std::string_view(p).substr(star + 1));
}

bool MailboxMatch(std::string_view candidate, std::string_view pattern) {
  const std::string c = LowerAscii(TrimView(candidate));
  if (c.empty()) return false;
  const std::string p = LowerAscii(pattern);
  if (c == p) return true;
  if (p.find('*') == std::string::npos) return false;
  const auto [cLocal, cDomain] = SplitAddress(c);
  const auto [pLocal, pDomain] = SplitAddress(p);
  return PrefixMatch(cLocal, pLocal) && SuffixMatch(cDomain, pDomain);
}

bool MatchesAny(std::string_view candidate, const std::vector<std::string>& patterns,
                TMatchFunction match) {
  for (const std::string& p : patterns)
    if (!p.empty() && match(candidate, p)) return true;
  return false;
}

// ---- Names and text -------------------------------------------------------

bool IsSafeName(std::string_view text) {
  static constexpr std::string_view kBad = "\"'()*+,/:;<=>?@[\\]{|}";
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) < 32) return false;
    if (kBad.find(ch) != std::string_view::npos) return false;
  }
  return text.find("..") == std::string_view::npos;
}

std::string StripPathChars(std::string_view text) {
  std::string r;
  r.reserve(text.size());
  for (char c : text)
    if (c != '.' && c != '\\' && c != '?' && c != '*' && c != '/') r.push_back(c);
  return r;
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> r;
  std::size_t start = 0;
  for (std::size_t p; (p = text.find(separator, start)) != std::string_view::npos; start = p + 1)
    r.emplace_back(text.substr(start, p - start));
  if (start < text.size()) r.emplace_back(text.substr(start));
  return r;
}

// ---- MIME encoded words ---------------------------------------------------

std::string QuotedPrintableDecode(std::string_view text) {
  std::string r;
  r.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '=') {
      r.push_back(c);
      continue;
    }
    if (text.size() - i < 3) break;  // '=' with fewer than two characters: dropped with the rest
    if (text[i + 1] == '\r' && text[i + 2] == '\n') {
      i += 2;  // soft line break
      continue;
    }
    const int hi = HexValue(text[i + 1]);
    const int lo = HexValue(text[i + 2]);
    r.push_back(hi < 0 || lo < 0 ? '\0' : static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return r;
}

std::string Base64Decode(std::string_view text) {
  std::string r;
  r.reserve(text.size() / 4 * 3 + 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const std::string_view g = text.substr(i, 4);
    unsigned v = 0;
    int removed = 4 - static_cast<int>(g.size());  // a short final group: missing places count as '='
    for (std::size_t k = 0; k < 4; ++k) {
      v <<= 6;
      if (k >= g.size()) continue;
      if (g[k] == '=') {
        ++removed;
        continue;
      }
      const int b = Base64Value(g[k]);
      if (b >= 0) v |= static_cast<unsigned>(b);
    }
    const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    for (int k = 0; k < 3 - removed; ++k) r.push_back(bytes[k]);
  }
  return r;
}

std::string DecodeMimeWords(std::string_view headerValue) {
  // The text still to scan is work[pos..]; decoded words are put back in
  // front of it (into the room left by the word they replace, or into fresh
  // head room), so a long header is not copied once per word. Everything
  // before the first "=?" is final and goes to `out`.
  std::string work = AnyToUtf8(TrimView(headerValue));
  std::size_t pos = 0;
  std::string out;
  out.reserve(work.size());
  // Decoded text is scanned again (a word may decode to another word); this
  // bounds that rescanning so that no input can keep the loop going.
  std::size_t rescanBudget = 4 * work.size() + 4096;

  auto pushFront = [&](std::string_view d) {
    if (d.size() > pos) {
      const std::size_t rest = work.size() - pos;
      const std::size_t head = (rest > d.size() ? rest : d.size()) + 64;
      std::string grown(head, '\0');
      grown.append(work, pos, std::string::npos);
      work.swap(grown);
      pos = head;
    }
    pos -= d.size();
    std::memcpy(work.data() + pos, d.data(), d.size());
  };

  constexpr auto npos = std::string_view::npos;
  for (;;) {
    const std::string_view rest(work.data() + pos, work.size() - pos);
    const std::size_t start = rest.find("=?");
    if (start == npos) break;
    const std::size_t charsetEnd = rest.find('?', start + 2);
    if (charsetEnd == npos) break;
    std::size_t end = rest.find("?=", charsetEnd + 1);
    if (end == npos) break;
    // An encoded word holds no white space: a stray "=?" is plain text, and
    // the scan goes on after it.
    if (rest.substr(start, end - start).find_first_of(" \t\r\n") != npos) {
      out.append(rest.substr(0, start + 2));
      pos += start + 2;
      continue;
    }
    if (end == charsetEnd + 2) {
      // The '?' after the encoding letter is followed by '=': the encoded text
      // starts with '=' ("=?x?Q?=41?="); the word ends at the next "?=" then.
      const std::size_t next = rest.find('?', end + 1);
      if (next != npos && next + 1 < rest.size() && rest[next + 1] == '=') end = next;
    }
    std::string_view charset = rest.substr(start + 2, charsetEnd - start - 2);
    if (const std::size_t star = charset.find('*'); star != npos) charset = charset.substr(0, star);
    const std::string decoded =
        CharsetToUtf8(DecodeWordText(rest.substr(charsetEnd + 1, end - charsetEnd - 1)), charset);

    out.append(rest.substr(0, start));
    pos += end + 2;
    if (decoded.size() > rescanBudget) {
      out += decoded;
      continue;
    }
    rescanBudget -= decoded.size();
    pushFront(decoded);
    // A '=' at the end of the final text may start a word with the decoded text.
    if (!out.empty() && out.back() == '=') {
      out.pop_back();
      pushFront("=");
    }
  }
  out.append(work, pos, std::string::npos);
  return out;
}

// ---- Dates ----------------------------------------------------------------

std::string Rfc822Date(TDateTime dt) {
  int y, mo, d, h, mi, s, ms, dow;
  DecodeDateTime(dt, y, mo, d, h, mi, s, ms, &dow);
  long off = 0;
  const bool known = OffsetAt(UnixFromDateTime(dt).tv_sec, off);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d ", kShortDayNames[dow].data(), d,
                kShortMonthNames[mo - 1].data(), y, h, mi, s);
  return buf + FormatZone(known, off);
}

std::string Rfc822DateNow() { return Rfc822Date(Now()); }

std::string ZoneText() {
  long off = 0;
  const bool known = OffsetAt(std::time(nullptr), off);
  return FormatZone(known, off);
}

double LocalOffsetDays() {
  long off = 0;
  if (!OffsetAt(std::time(nullptr), off)) return 0;
  return static_cast<double>(off) / 86400.0;
}

TDateTime ParseDate(std::string_view text) {
  std::string_view t = TrimView(text);
  auto isSep = [](char c) { return c == ' ' || c == '/' || c == ':'; };
  // A leading field that does not start with a digit is the day name.
  if (!t.empty() && !(t[0] >= '0' && t[0] <= '9')) {
    std::size_t i = 0;
    while (i < t.size() && !isSep(t[i])) ++i;
    t = i < t.size() ? TrimView(t.substr(i + 1)) : std::string_view();
  }

  enum Field { kDay, kMonth, kYear, kHour, kMinute, kSecond, kZone, kIgnored };
  std::string fields[kIgnored + 1];
  int f = kDay;
  char prev = 0;
  for (char c : t) {
    // A run of spaces is one separator ("Thu,  5 May 2005" pads the day).
    const bool repeatedSpace = c == ' ' && prev == ' ';
    prev = c;
    if (repeatedSpace) continue;
    if (isSep(c)) {
      if (f == kMinute && c == ' ')
        f = kZone;  // a time without seconds
      else if (f < kIgnored)
        ++f;
      continue;
    }
    fields[f].push_back(c);
  }

  const int day = DigitsToInt(fields[kDay]);
  int month;
  const std::string& m = fields[kMonth];
  if (!m.empty() && m[0] >= '0' && m[0] <= '9') {
    month = DigitsToInt(m);
  } else {
    // Position (1-based, 0 when missing) in the name list, divided by four.
    static constexpr std::string_view kList = "Jan,Feb,Mar,Apr,May,Jun,Jul,Aug,Sep,Oct,Nov,Dec,";
    const std::size_t p = m.empty() ? std::string_view::npos : kList.find(m);
    month = static_cast<int>((p == std::string_view::npos ? 0 : p + 1) / 4) + 1;
  }
  int year = DigitsToInt(fields[kYear]);
  if (year > 0 && year < 100) year += year >= 50 ? 1900 : 2000;
  if (day == 0 || month == 0 || year == 0) return 0;
  const int hour = DigitsToInt(fields[kHour]);
  const int minute = DigitsToInt(fields[kMinute]);
  const int second = DigitsToInt(fields[kSecond]);

  long zoneSeconds = 0;
  const std::string_view zone = TrimView(fields[kZone]);
  if (zone != "GMT" && zone.size() == 5) {
    const int zh = DigitsToInt(zone.substr(1, 2));
    const int zm = DigitsToInt(zone.substr(3, 2));
    zoneSeconds = (zh * 60L + zm) * 60L * (zone[0] == '-' ? -1 : 1);
  }

  TDateTime check;
  if (!EncodeDateTime(year, month, day, hour, minute, second, 0, check)) return 0;
  // The given wall time minus its zone is UTC; that instant in local time.
  const std::int64_t utc = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                           hour * 3600 + minute * 60 + second - zoneSeconds;
  return DateTimeFromUnix(static_cast<std::time_t>(utc));
}

// ---- Host and build information -------------------------------------------

namespace {

std::vector<std::string> ParseResolverFile(std::FILE* fp) {
  std::vector<std::string> r;
  char line[1024];
  while (std::fgets(line, sizeof line, fp)) {
    char key[32];
    char value[256];
    if (std::sscanf(line, " %31s %255s", key, value) != 2) continue;
    if (std::strcmp(key, "nameserver") != 0) continue;
    in_addr addr{};
    if (inet_pton(AF_INET, value, &addr) == 1) r.emplace_back(value);
  }
  return r;
}

// The servers of each resolver file read, kept with the file's identity
// (store::TFileIdentity): the settings ask for them on every message, and a
// file that changed is read again at once. A file changed lately is not kept.
struct TResolverFile {
  store::TFileIdentity id;
  std::vector<std::string> servers;
};

struct TResolverFiles {
  std::mutex mutex;
  std::unordered_map<std::string, TResolverFile> byPath;
};

TResolverFiles& ResolverFiles() {
  static TResolverFiles* files = new TResolverFiles;  // never destroyed: read from objects that outlive statics
  return *files;
}

}  // namespace

std::vector<std::string> DnsServers(const std::string& resolvConf) {
  TResolverFiles& files = ResolverFiles();
  struct stat before {};
  if (::stat(resolvConf.c_str(), &before) != 0) {
    std::lock_guard<std::mutex> lock(files.mutex);
    files.byPath.erase(resolvConf);
    return {};
  }
  {
    std::lock_guard<std::mutex> lock(files.mutex);
    auto it = files.byPath.find(resolvConf);
    if (it != files.byPath.end() && it->second.id == store::TFileIdentity::Of(before)) return it->second.servers;
  }
  std::FILE* fp = std::fopen(resolvConf.c_str(), "r");
  if (!fp) return {};
  std::vector<std::string> r = ParseResolverFile(fp);
  // Kept only when what was read is the file that was looked at, unchanged
  // while it was read and settled.
  struct stat after {};
  const bool keep = ::fstat(fileno(fp), &after) == 0 && S_ISREG(after.st_mode) &&
                    store::TFileIdentity::Of(after) == store::TFileIdentity::Of(before) &&
                    store::TFileIdentity::Of(after).Settled();
  std::fclose(fp);
  std::lock_guard<std::mutex> lock(files.mutex);
  if (keep) {
    if (files.byPath.size() >= 64) files.byPath.clear();
    files.byPath[resolvConf] = TResolverFile{store::TFileIdentity::Of(before), r};
  } else {
    files.byPath.erase(resolvConf);
  }
  return r;
}

bool GetVersionNumbers(int& major, int& minor, int& release, int& build) {
  major = QV_VERSION_MAJOR;
  minor = QV_VERSION_MINOR;
  release = QV_VERSION_RELEASE;
  build = QV_VERSION_BUILD;
  return true;
}

std::string VersionText() {
  int major, minor, release, build;
  if (!GetVersionNumbers(major, minor, release, build)) return {};
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release) +
         " Build " + std::to_string(build);
}

TDateTime CompileDateTime() {
  int y, mo, d, h, mi, s;
  char tail;
  if (std::sscanf(QV_BUILD_TIME, "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
    return 0;
  TDateTime dt;
  return EncodeDateTime(y, mo, d, h, mi, s, 0, dt) ? dt : 0;
}

std::int64_t AllocatedSpace(const std::string& domainDir) {
  const std::string users = store::Resolve(domainDir, {"Users"});
  std::int64_t total = 0;
  for (const std::string& account : store::ListSubdirectories(users)) {
    const TSettingsFile ini = TSettingsFile::Load(store::Resolve(users, {account, "User.ini"}));
    std::int64_t quota = ini.GetInt64("SpaceQuota", 0);
    if (quota == 0 && __builtin_mul_overflow(ini.GetInt64("MailboxQuota", 0), kMiB, &quota))
      quota = std::numeric_limits<std::int64_t>::max();
    if (quota < 0) quota = 0;
    if (__builtin_add_overflow(total, quota, &total)) total = std::numeric_limits<std::int64_t>::max();
  }
  return total;
}

// ---- Console conversions --------------------------------------------------

std::int64_t BytesToMiB(std::int64_t bytes) {
  if (bytes < 0) return -1;
  return bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0);
}

std::int64_t MiBToBytes(std::int64_t mib) {
  if (mib < 0) return -1;
  std::int64_t r;
  if (__builtin_mul_overflow(mib, kMiB, &r)) return std::numeric_limits<std::int64_t>::max();
  return r;
}

// ---- Operating-system errors ----------------------------------------------

namespace {
// strerror_r comes in a GNU (char*) and an XSI (int) form.
[[maybe_unused]] const char* ErrorResult(const char* gnu, const char*) { return gnu; }
[[maybe_unused]] const char* ErrorResult(int xsi, const char* buf) { return xsi == 0 ? buf : nullptr; }
}  // namespace

std::string OSErrorText(int errorNumber) {
  char buf[256] = {};
  const char* text = ErrorResult(strerror_r(errorNumber, buf, sizeof buf), buf);
  if (!text || !*text) return "Unknown error " + std::to_string(errorNumber);
  return text;
}

std::string LastOSErrorText() { return OSErrorText(errno); }

}  // namespace qv
