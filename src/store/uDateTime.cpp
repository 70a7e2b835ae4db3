#include "store/uDateTime.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <time.h>

namespace qv {

namespace {

// Days from 1899-12-30 for a proleptic Gregorian civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468 + 25569;  // 1970-01-01 is day 25569
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z -= 25569;
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// ---- The zone in force near now --------------------------------------------
//
// Every session asks for the local time of now (log lines, message ids, Date
// headers), and each localtime_r takes the C library's one zone lock (mktime
// even looks at /etc/localtime again). So the zone of one span of a quarter
// of an hour of UTC time is kept: its offset, daylight flag and name, found
// by localtime_r at both ends of the span. Inside it the local fields are
// plain arithmetic on t + offset; readers share the lock and never wait for
// each other. The span is kept with the TZ text it was found under, so a
// changed TZ is a new zone at once; every new span calls tzset first, so a
// replaced /etc/localtime is seen within a quarter of an hour. Times far
// from now (file times, parsed dates) go to the library as before.

constexpr std::time_t kSpanSeconds = 900;
// A local time maps back through the kept offset only when the offset holds
// this long before and after the span: no other offset in force nearby can
// give the same local time.
constexpr std::time_t kSteadySeconds = 3 * 3600;
// Spans this close to the span of now are kept; others only when none is
// kept yet for the current TZ.
constexpr std::int64_t kNearSpans = 4;

std::int64_t SpanOf(std::time_t t) {
  std::int64_t q = t / kSpanSeconds;
  if (t % kSpanSeconds < 0) --q;
  return q;
}

// The local fields of t at the given offset from UTC.
void FieldsAt(std::time_t t, long gmtoff, struct tm& out) {
  const std::int64_t local = static_cast<std::int64_t>(t) + gmtoff;
  std::int64_t days = local / 86400;
  if (local % 86400 < 0) --days;
  const std::int64_t secs = local - days * 86400;
  int y, m, d;
  CivilFromDays(days + 25569, y, m, d);
  out = {};
  out.tm_year = y - 1900;
  out.tm_mon = m - 1;
  out.tm_mday = d;
  out.tm_hour = static_cast<int>(secs / 3600);
  out.tm_min = static_cast<int>(secs / 60 % 60);
  out.tm_sec = static_cast<int>(secs % 60);
  out.tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  out.tm_yday = static_cast<int>(days + 25569 - DaysFromCivil(y, 1, 1));
  out.tm_gmtoff = gmtoff;
}

// Same offset, daylight flag and zone name.
bool SameZone(const struct tm& a, const struct tm& b) {
  if (a.tm_gmtoff != b.tm_gmtoff || a.tm_isdst != b.tm_isdst) return false;
  if (!a.tm_zone || !b.tm_zone) return a.tm_zone == b.tm_zone;
  return std::strcmp(a.tm_zone, b.tm_zone) == 0;
}

// The library's fields of t are t + offset (not so in a zone that counts
// leap seconds: such a zone is never kept).
bool PlainOffset(std::time_t t, const struct tm& lt) {
  struct tm f;
  FieldsAt(t, lt.tm_gmtoff, f);
  return f.tm_year == lt.tm_year && f.tm_mon == lt.tm_mon && f.tm_mday == lt.tm_mday &&
         f.tm_hour == lt.tm_hour && f.tm_min == lt.tm_min && f.tm_sec == lt.tm_sec;
}

struct TZoneSpan {
  std::int64_t span = 0;  // SpanOf the times it covers
  bool even = false;      // one offset over the whole span
  bool steady = false;    // and over kSteadySeconds either side
  long gmtoff = 0;
  int isdst = 0;
  const char* zone = nullptr;  // as localtime_r gives it: the library keeps these names
};

struct TZoneCache {
  std::shared_mutex lock;
  bool valid = false;
  bool hasTz = false;  // the TZ text the span was found under (none: /etc/localtime)
  std::string tz;
  TZoneSpan span;
};

// Never destroyed: objects that log from their destructors at exit still use it.
TZoneCache& ZoneCache() {
  static TZoneCache* cache = new TZoneCache;
  return *cache;
}

// The kept span, when it was found under the current TZ.
bool KeptSpan(const char* tz, TZoneSpan& out) {
  TZoneCache& c = ZoneCache();
  std::shared_lock lk(c.lock);
  if (!c.valid || (tz ? !c.hasTz || c.tz != tz : c.hasTz)) return false;
  out = c.span;
  return true;
}

// Finds and keeps the zone of the span of t; false when t is far from now
// and a span is kept already, or t has no local time.
bool FindSpan(std::time_t t, const char* tz, TZoneSpan& out) {
  // Far beyond any calendar year: the span's ends would not be times at all.
  constexpr std::time_t kFarSeconds = std::time_t{1} << 48;
  if (t < -kFarSeconds || t > kFarSeconds) return false;
  const std::int64_t want = SpanOf(t);
  const std::int64_t now = SpanOf(std::time(nullptr));
  TZoneSpan kept;
  if ((want < now - kNearSpans || want > now + kNearSpans) && KeptSpan(tz, kept)) return false;
  tzset();
  const std::time_t first = static_cast<std::time_t>(want * kSpanSeconds);
  const std::time_t last = first + kSpanSeconds - 1;
  const std::time_t before = first - kSteadySeconds, after = last + kSteadySeconds;
  struct tm a {}, b {}, c {}, d {};
  if (!localtime_r(&first, &a) || !localtime_r(&last, &b)) return false;
  out.span = want;
  out.even = SameZone(a, b) && PlainOffset(first, a) && PlainOffset(last, b);
  out.steady = out.even && localtime_r(&before, &c) && localtime_r(&after, &d) && SameZone(a, c) &&
               SameZone(a, d);
  out.gmtoff = a.tm_gmtoff;
  out.isdst = a.tm_isdst;
  out.zone = a.tm_zone;
  TZoneCache& cache = ZoneCache();
  std::unique_lock lk(cache.lock);
  cache.valid = true;
  cache.hasTz = tz != nullptr;
  cache.tz = tz ? tz : "";
  cache.span = out;
  return true;
}

}  // namespace

bool LocalTime(std::time_t t, struct tm& out) {
  const char* tz = std::getenv("TZ");
  TZoneSpan z;
  if (!((KeptSpan(tz, z) && z.span == SpanOf(t)) || FindSpan(t, tz, z)) || !z.even)
    return localtime_r(&t, &out) != nullptr;
  FieldsAt(t, z.gmtoff, out);
  out.tm_isdst = z.isdst;
  out.tm_zone = z.zone;
  return true;
}

std::time_t LocalToUnix(int year, int month, int day, int hour, int minute, int second) {
  const char* tz = std::getenv("TZ");
  TZoneSpan z;
  if (month >= 1 && month <= 12 && day >= 1 && KeptSpan(tz, z) && z.steady) {
    const std::int64_t local =
        (DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - 25569) * 86400 +
        hour * 3600LL + minute * 60LL + second;
    const std::int64_t t = local - z.gmtoff;
    if (SpanOf(static_cast<std::time_t>(t)) == z.span) return static_cast<std::time_t>(t);
  }
  struct tm lt {};
  lt.tm_year = year - 1900;
  lt.tm_mon = month - 1;
  lt.tm_mday = day;
  lt.tm_hour = hour;
  lt.tm_min = minute;
  lt.tm_sec = second;
  lt.tm_isdst = -1;
  const std::time_t t = mktime(&lt);
  // Keep the zone of this time for the next one (usually the same span).
  if (t != -1) FindSpan(t, tz, z);
  return t;
}

TDateTime DateTimeFromUnix(std::time_t t, long nsec) {
  struct tm lt {};
  LocalTime(t, lt);
  double days = static_cast<double>(DaysFromCivil(lt.tm_year + 1900, static_cast<unsigned>(lt.tm_mon + 1),
                                                  static_cast<unsigned>(lt.tm_mday)));
  double secs = lt.tm_hour * 3600.0 + lt.tm_min * 60.0 + lt.tm_sec + static_cast<double>(nsec) / 1e9;
  return days + secs / 86400.0;
}

TDateTime Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Millisecond resolution, as the store's time stamps.
  return DateTimeFromUnix(ts.tv_sec, (ts.tv_nsec / 1000000) * 1000000);
}

struct timespec UnixFromDateTime(TDateTime dt) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
  struct timespec ts {};
  ts.tv_sec = LocalToUnix(y, mo, d, h, mi, s);
  ts.tv_nsec = static_cast<long>(ms) * 1000000L;
  return ts;
}

bool EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                    TDateTime& out) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  int dim = kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
  if (day > dim) return false;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
      msec > 999)
    return false;
  double days = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)));
  double frac = (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + msec) / 86400000.0;
  // Before 1899-12-30 the fraction counts away from zero, as the format defines.
  out = days >= 0 ? days + frac : days - frac;
  return true;
}

void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& minute, int& second,
                    int& msec, int* dayOfWeek) {
  // Only years 1 to 9999 are date-times; anything else (a huge or non-finite
  // value from a file or a caller) decodes as the zero date, never as an
  // out-of-range cast.
  if (!std::isfinite(dt) || dt <= kMinDateTime || dt >= kMaxDateTime) dt = 0;
  double whole = std::trunc(dt);
  double frac = std::fabs(dt - whole);
  int64_t ms = std::llround(frac * 86400000.0);
  int64_t dayNo = static_cast<int64_t>(whole);
  if (ms >= 86400000) {
    ms -= 86400000;
    dayNo += dt >= 0 ? 1 : -1;
  }
  CivilFromDays(dayNo, year, month, day);
  hour = static_cast<int>(ms / 3600000);
  minute = static_cast<int>(ms / 60000 % 60);
  second = static_cast<int>(ms / 1000 % 60);
  msec = static_cast<int>(ms % 1000);
  if (dayOfWeek) {
    // 1899-12-30 was a Saturday.
    int64_t w = (dayNo + 6) % 7;
    if (w < 0) w += 7;
    *dayOfWeek = static_cast<int>(w);
  }
}

std::string FormatDateTime(TDateTime dt) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
  return buf;
}

std::string FormatDate(TDateTime dt) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d);
  return buf;
}

// Both directions go through to_chars / from_chars: the decimal point stays a
// point whatever LC_NUMERIC the hosting program runs under.
std::string DateTimeToText(TDateTime dt) {
  char buf[80];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, dt, std::chars_format::general, 15);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

bool TextToDateTime(const std::string& text, TDateTime& out) {
  if (text.empty()) return false;
  const char* s = text.c_str();
  // Plain decimal only: digits, one point, an optional sign and exponent.
  for (const char* p = s; *p; ++p) {
    char c = *p;
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return false;
  }
  const char* first = s;
  const char* last = s + text.size();
  if (*first == '+' && first[1] != '-') ++first;
  double v = 0;
  auto [end, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec != std::errc() || end != last || !std::isfinite(v) || v <= kMinDateTime || v >= kMaxDateTime)
    return false;
  out = v;
  return true;
}

}  // namespace qv
