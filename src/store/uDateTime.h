// Date-time values of the store: a floating-point count of days since
// 1899-12-30, the fraction being the time of day, in local time.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace qv {

using TDateTime = double;

// Days between 1899-12-30 and 1970-01-01.
inline constexpr double kUnixEpochDays = 25569.0;

TDateTime Now();

// Local time of t, as localtime_r gives it (every field, the zone name too);
// false when t has no local time. The zone in force is kept for a quarter of
// an hour at a time, so the times near now need no call into the C library.
bool LocalTime(std::time_t t, struct tm& out);
// The time_t of a local date and time (month 1-12), as mktime gives it with
// tm_isdst = -1 (-1 when there is none).
std::time_t LocalToUnix(int year, int month, int day, int hour, int minute, int second);

// Local-time conversions: a time_t (plus nanoseconds) to the local day count and back.
TDateTime DateTimeFromUnix(std::time_t t, long nsec = 0);
struct timespec UnixFromDateTime(TDateTime dt);

// Calendar composition / decomposition of a local date-time. EncodeDateTime
// returns false for an impossible date or time.
bool EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                    TDateTime& out);
// The representable date-times lie strictly between these day counts
// (0001-01-01 00:00 and 9999-12-31 23:59:59.999).
inline constexpr double kMinDateTime = -693594.0;
inline constexpr double kMaxDateTime = 2958466.0;

void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& msec, int* dayOfWeek = nullptr /* 0 = Sunday */);

// "yyyy-mm-dd hh:nn:ss" / "yyyy-mm-dd" of a local date-time.
std::string FormatDateTime(TDateTime dt);
std::string FormatDate(TDateTime dt);

// Settings-file representation: shortest general form, up to 15 significant
// digits, '.' as decimal point. Parse returns false for malformed text.
std::string DateTimeToText(TDateTime dt);
bool TextToDateTime(const std::string& text, TDateTime& out);

}  // namespace qv
