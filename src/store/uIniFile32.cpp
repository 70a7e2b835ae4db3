// TIniFile32: the sectioned INI file of the store.

#include "store/uIniFile32.h"
#include "store/uTextCache.h"

#include <utility>

#include "store/uDateTime.h"
#include "store/uEncoding.h"
#include "store/uSettings.h"
#include "store/uStore.h"
#include "store/uText.h"

namespace qv {

namespace {


// Any line whose trimmed text starts with '[' and ends with ']'.
bool IsHeader(std::string_view line) {
  // Trimming first lets a header carry surrounding spaces. "[]" already qualifies and gives the
  // empty section name.
  std::string_view t = TrimView(line);
  return t.size() >= 2 && t.front() == '[' && t.back() == ']';
}

// The trimmed text before the first '=' (empty for a line without '=').
std::string_view KeyOf(std::string_view line) {
  // Only the first '=' splits, so "a=b=c" has the key "a"; "=x" has the empty key.
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  return TrimView(line.substr(0, eq));
}

// The value is everything after the first '=', trimmed: "a = b=c " gives "b=c". A line without '='
// gives the empty value.
std::string_view ValueOf(std::string_view line) {
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  return TrimView(line.substr(eq + 1));
}

// Line breaks in a name or value would split the line on the next load.
std::string OneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

bool ParseIniInteger(std::string_view text, std::int32_t& out) {
  // A "0x" or "0X" prefix with at least one character after it reads up to eight hex digits into
  // 32 bits: "0x10" gives 16, and "0x123456789" fails for having nine digits.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::string_view hex = text.substr(2);
    if (hex.size() > 8) return false;
    std::uint32_t v = 0;
    for (char c : hex) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    out = static_cast<std::int32_t>(v);  // 0xFFFFFFFF reads as -1
    return true;
  }
  // Anything else, a bare "0x" included, goes to the decimal parse.
  return ParseInt32(text, out);
}

}  // namespace

TIniFile32::TIniFile32(std::string path) : path_(std::move(path)) {
  std::string text;
  const store::ReadStatus status = store::ReadStoreText(path_, text);
  // Only a failed read other than Missing leaves loaded_ false, which blocks every writer. A
  // missing file starts with no lines, and the first write saves it.
  if (status == store::ReadStatus::Ok) {
    lines_ = SplitLines(text);
  } else {
    loaded_ = status == store::ReadStatus::Missing;
  }
}

TIniFile32 TIniFile32::FromText(std::string_view utf8Text) {
  // loaded_ keeps its default of true and path_ stays empty, so writes change the lines and Save
  // reports success without writing anything.
  TIniFile32 ini;
  ini.lines_ = SplitLines(utf8Text);
  return ini;
}

std::string TIniFile32::Text() const { return JoinLinesCRLF(lines_); }

int TIniFile32::FindSection(std::string_view section) const {
  std::string header;
  header.reserve(section.size() + 2);
  // The whole line is compared with "[section]". When a name occurs twice, the first matching
  // header wins.
  header.append(1, '[').append(section).append(1, ']');
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (SameText(lines_[i], header)) return static_cast<int>(i);
  return -1;
}

bool TIniFile32::Save() {
  if (!loaded_) return false;  // never overwrite a file that could not be read
  if (path_.empty()) return true;
  // The lines are joined with CRLF and converted by Utf8ToGbk before they are written.
  return store::WriteFile(path_, Utf8ToGbk(Text())).ok();
}

namespace {

// Index of the key's line in the section starting at `header`, or -1; `end`
// receives the index of the next section header (or the line count).
int FindKey(const std::vector<std::string>& lines, int header, std::string_view key,
            std::size_t* end) {
  std::size_t i = static_cast<std::size_t>(header) + 1;
  int found = -1;
  // The loop keeps going after a match so that end always reaches the next header. Only the first
  // of duplicate keys is ever found.
  for (; i < lines.size() && !IsHeader(lines[i]); ++i)
    if (found < 0 && KeyOf(lines[i]) == key) found = static_cast<int>(i);
  if (end) *end = i;
  return found;
}

}  // namespace

std::string TIniFile32::ReadString(std::string_view section, std::string_view key,
                                   const std::string& def) const {
  int s = FindSection(section);
  if (s < 0) return def;
  int k = FindKey(lines_, s, TrimView(key), nullptr);
  if (k < 0) return def;
  return std::string(ValueOf(lines_[static_cast<std::size_t>(k)]));
}

std::int32_t TIniFile32::ReadInteger(std::string_view section, std::string_view key,
                                     std::int32_t def) const {
  int s = FindSection(section);
  if (s < 0) return def;
  int k = FindKey(lines_, s, TrimView(key), nullptr);
  if (k < 0) return def;
  std::int32_t v;
  // A value that ParseIniInteger rejects gives def, the same as a missing key.
  return ParseIniInteger(ValueOf(lines_[static_cast<std::size_t>(k)]), v) ? v : def;
}

bool TIniFile32::ReadBool(std::string_view section, std::string_view key, bool def) const {
  // Any non-zero integer reads as true. A value that is not an integer gives def.
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

double TIniFile32::ReadFloat(std::string_view section, std::string_view key, double def) const {
  int s = FindSection(section);
  if (s < 0) return def;
  int k = FindKey(lines_, s, TrimView(key), nullptr);
  if (k < 0) return def;
  double v;
  // Floats are kept in date-time text form, matching the DateTimeToText used by WriteFloat.
  return TextToDateTime(std::string(ValueOf(lines_[static_cast<std::size_t>(k)])), v) ? v : def;
}

bool TIniFile32::WriteString(std::string_view section, std::string_view key,
                             std::string_view value) {
  if (!loaded_) return false;
  std::string sec = OneLine(section);
  std::string k = std::string(TrimView(OneLine(key)));
  // The key is trimmed here but the value is not; ValueOf trims the value on reading.
  std::string line = k + "=" + OneLine(value);
  int s = FindSection(sec);
  if (s < 0) {
    // A new section goes at the end after a blank separator line: writing ("Mail", "Quota", "5")
    // to a file without [Mail] appends "", "[Mail]" and "Quota=5".
    lines_.emplace_back();
    lines_.push_back("[" + sec + "]");
    if (!k.empty()) lines_.push_back(std::move(line));
    return Save();
  }
  // An empty key only makes sure the section exists: a line without '=' has the
  // empty key too, and must not be overwritten by one.
  if (k.empty()) return Save();
  std::size_t end = 0;
  int found = FindKey(lines_, s, k, &end);
  if (found >= 0)
    lines_[static_cast<std::size_t>(found)] = std::move(line);
  else
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(end), std::move(line));
  return Save();
}

bool TIniFile32::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) {
  return WriteString(section, key, std::to_string(value));
}

bool TIniFile32::WriteBool(std::string_view section, std::string_view key, bool value) {
  return WriteString(section, key, value ? "1" : "0");
}

bool TIniFile32::WriteFloat(std::string_view section, std::string_view key, double value) {
  return WriteString(section, key, DateTimeToText(value));
}

bool TIniFile32::DeleteKey(std::string_view section, std::string_view key) {
  if (!loaded_) return false;
  int s = FindSection(section);
  // A missing section or key counts as success and saves nothing.
  if (s < 0) return true;
  int k = FindKey(lines_, s, TrimView(key), nullptr);
  if (k < 0) return true;
  lines_.erase(lines_.begin() + k);
  return Save();
}

bool TIniFile32::EraseSection(std::string_view section) {
  if (!loaded_) return false;
  int s = FindSection(section);
  if (s < 0) return true;
  std::size_t end = 0;
  FindKey(lines_, s, {}, &end);
  lines_.erase(lines_.begin() + s, lines_.begin() + static_cast<std::ptrdiff_t>(end));
  // The section's lines, from its header up to the next header, are removed. One blank line takes
  // their place to keep the neighbouring sections apart, except at the top of the file.
  if (s != 0) lines_.insert(lines_.begin() + s, std::string());
  return Save();
}

bool TIniFile32::RenameSection(std::string_view oldName, std::string_view newName) {
  if (!loaded_) return false;
  int s = FindSection(oldName);
  // Unlike DeleteKey, this treats a missing section as a failure. An existing section named
  // newName is not checked for; if there is one, lookups afterwards find whichever of the two
  // headers comes first.
  if (s < 0) return false;
  std::string header;
  header.append(1, '[').append(OneLine(newName)).append(1, ']');
  lines_[static_cast<std::size_t>(s)] = std::move(header);
  return Save();
}

bool TIniFile32::SectionExists(std::string_view section) const { return FindSection(section) >= 0; }

std::vector<std::string> TIniFile32::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  int s = FindSection(section);
  if (s < 0) return keys;
  for (std::size_t i = static_cast<std::size_t>(s) + 1; i < lines_.size() && !IsHeader(lines_[i]);
       ++i) {
    std::string_view k = KeyOf(lines_[i]);
    // Lines without '=' and lines with an empty key are left out. A key written twice is listed
    // twice.
    if (!k.empty()) keys.emplace_back(k);
  }
  return keys;
}

std::vector<std::string> TIniFile32::ReadSections() const {
  std::vector<std::string> names;
  for (const auto& line : lines_) {
    if (!IsHeader(line)) continue;
    std::string_view t = TrimView(line);
    // The outer spaces are trimmed but not the ones inside the brackets: "[ Mail ]" gives " Mail
    // ".
    names.emplace_back(t.substr(1, t.size() - 2));
  }
  return names;
}

}  // namespace qv
