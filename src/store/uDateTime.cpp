#include "store/uDateTime.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

TDateTime DateTimeFromUnix(std::time_t t, long nsec) {
  struct tm lt {};
  localtime_r(&t, &lt);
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
  struct tm lt {};
  lt.tm_year = y - 1900;
  lt.tm_mon = mo - 1;
  lt.tm_mday = d;
  lt.tm_hour = h;
  lt.tm_min = mi;
  lt.tm_sec = s;
  lt.tm_isdst = -1;
  struct timespec ts {};
  ts.tv_sec = mktime(&lt);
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
