// Settings files, list files and text files of the store.

#include "store/uSettings.h"
#include "store/uTextCache.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "store/uEncoding.h"
#include "store/uStore.h"
#include "store/uText.h"

namespace qv {

namespace {


// A line break inside a name or value would split the line on the next load
// and turn the rest into a line of its own; such characters never reach the file.
std::string OneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// Accepts an optional sign followed by digits only: no blanks, no empty digit run, and no value
// outside Int's range.
template <class Int>
bool ParseDecimal(std::string_view text, Int& out) {
  if (text.empty()) return false;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  // Accumulate as a negative number so that the minimum value parses too.
  Int value = 0;
  constexpr Int kMin = std::numeric_limits<Int>::min();
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    Int digit = static_cast<Int>(c - '0');
    // This is the overflow test made before multiplying. For int32 and "2147483648", the value
    // after "214748364" is -214748364 and digit 8 gives (kMin+8)/10 = -214748364, so the step is
    // allowed and the value reaches kMin.
    if (value < (kMin + digit) / 10) return false;
    value = static_cast<Int>(value * 10 - digit);
  }
  if (!negative) {
    // Only a negative text may end at kMin: "-2147483648" parses, while "2147483648" fails here
    // because negating kMin would overflow.
    if (value == kMin) return false;
    value = static_cast<Int>(-value);
  }
  out = value;
  return true;
}

}  // namespace

// ---- Lines ----------------------------------------------------------------

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      // CR LF counts as one break, but CR CR or LF LF count as two: "a\r\n\nb" gives "a", "" and
      // "b".
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ++i;
      start = i;
    } else {
      ++i;
    }
  }
  // Text after the last break becomes a final line; empty text gives no lines.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string JoinLinesCRLF(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.size() + 2;
  std::string out;
  out.reserve(n);
  for (const auto& l : lines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

bool ParseInt32(std::string_view text, std::int32_t& out) { return ParseDecimal(text, out); }
bool ParseInt64(std::string_view text, std::int64_t& out) { return ParseDecimal(text, out); }

// ---- TSettingsFile --------------------------------------------------------

TSettingsFile TSettingsFile::FromText(std::string_view utf8Text) {
  return TSettingsFile(SplitLines(utf8Text));
}

TSettingsFile TSettingsFile::Load(const std::string& path, bool* loaded) {
  std::string text;
  const store::ReadStatus status = store::ReadStoreText(path, text);
  // Only Ok and Missing count as read, so a file that stayed locked or failed gives an empty
  // object with loaded false, which a caller can tell apart from an empty file.
  if (loaded) *loaded = status == store::ReadStatus::Ok || status == store::ReadStatus::Missing;
  if (status != store::ReadStatus::Ok) return TSettingsFile();
  return FromText(text);
}

namespace {

// Files shorter than this are scanned line by line; longer ones get the sorted hash index.
constexpr std::size_t kIndexedLines = 16;

// FNV-1a over the ASCII-lowercased bytes, so names that differ only in ASCII letter case share a
// hash; Find still compares the names themselves, which resolves collisions.
std::uint64_t FoldedHash(std::string_view name) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (char c : name) {
    h ^= static_cast<unsigned char>(AsciiLower(c));
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

// Lines without '=' are left out. Sorting by (hash, line) keeps the lines of one hash in file
// order. The index holds line positions, so it must be rebuilt whenever a line is inserted or
// erased.
void TSettingsFile::Index() {
  index_.clear();
  if (lines_.size() < kIndexedLines) return;
  index_.reserve(lines_.size());
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::string_view line = lines_[i];
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) index_.emplace_back(FoldedHash(line.substr(0, eq)), static_cast<int>(i));
  }
  std::sort(index_.begin(), index_.end());
}

int TSettingsFile::Find(std::string_view name) const {
  auto matches = [&](std::size_t i) {
    const std::string_view line = lines_[i];
    const std::size_t eq = line.find('=');
    return eq != std::string_view::npos && SameText(line.substr(0, eq), name);  // no '=': no name
  };
  if (index_.empty()) {
    for (std::size_t i = 0; i < lines_.size(); ++i)
      if (matches(i)) return static_cast<int>(i);
    return -1;
  }
  // Entries of one hash are in line order: the first that matches is the first line.
  const std::uint64_t h = FoldedHash(name);
  // (h, -1) sorts before every real entry of hash h, since line positions are never negative, so
  // lower_bound lands on the first candidate.
  for (auto it = std::lower_bound(index_.begin(), index_.end(), std::make_pair(h, -1));
       it != index_.end() && it->first == h; ++it)
    if (matches(static_cast<std::size_t>(it->second))) return it->second;
  return -1;
}

// Returns a pointer into lines_ that stays valid only until lines_ changes; `size` is set only
// when the name is found. For "Port=110" it points at "110" with size 3.
const char* TSettingsFile::Value(std::string_view name, std::size_t& size) const {
  const int i = Find(name);
  if (i < 0) return nullptr;
  const std::string& line = lines_[static_cast<std::size_t>(i)];
  const std::size_t eq = line.find('=');
  size = line.size() - eq - 1;
  return line.data() + eq + 1;
}

bool TSettingsFile::Has(std::string_view name) const { return Find(name) >= 0; }

std::string TSettingsFile::GetString(std::string_view name, const std::string& def) const {
  std::size_t n = 0;
  const char* v = Value(name, n);
  return v ? std::string(v, n) : def;
}

// Falls back to `def` both when the name is missing and when the value is not strict decimal: "
// 110" or "110 " give def.
std::int32_t TSettingsFile::GetInt(std::string_view name, std::int32_t def) const {
  std::size_t n = 0;
  const char* v = Value(name, n);
  std::int32_t out;
  return v && ParseInt32(std::string_view(v, n), out) ? out : def;
}

std::int64_t TSettingsFile::GetInt64(std::string_view name, std::int64_t def) const {
  std::size_t n = 0;
  const char* v = Value(name, n);
  std::int64_t out;
  return v && ParseInt64(std::string_view(v, n), out) ? out : def;
}

bool TSettingsFile::GetBool(std::string_view name, bool def) const {
  std::size_t n = 0;
  const char* v = Value(name, n);
  // Only the exact text "True" is true; any other present value, such as "true" or "1", gives
  // false rather than `def`.
  return v ? std::string_view(v, n) == "True" : def;
}

TDateTime TSettingsFile::GetDateTime(std::string_view name, TDateTime def) const {
  std::size_t n = 0;
  const char* v = Value(name, n);
  TDateTime out;
  return v && TextToDateTime(std::string(v, n), out) ? out : def;
}

void TSettingsFile::SetString(std::string_view name, std::string_view value) {
  // Line breaks are stripped before anything else, so a value of only "\r\n" becomes empty and
  // removes the line.
  std::string n = OneLine(name);
  std::string v = OneLine(value);
  if (v.empty()) {
    Remove(n);
    return;
  }
  std::string line = n + "=" + v;
  int i = Find(n);
  if (i >= 0) {
    // Only the first matching line is rewritten; later lines of the same name stay in the file,
    // shadowed.
    lines_[static_cast<std::size_t>(i)] = std::move(line);  // the same name: the index holds
  } else {
    lines_.push_back(std::move(line));
    Index();
  }
}

void TSettingsFile::SetInt(std::string_view name, std::int32_t value) {
  SetString(name, std::to_string(value));
}

void TSettingsFile::SetInt64(std::string_view name, std::int64_t value) {
  SetString(name, std::to_string(value));
}

void TSettingsFile::SetBool(std::string_view name, bool value) {
  SetString(name, value ? "True" : "False");
}

void TSettingsFile::SetDateTime(std::string_view name, TDateTime value) {
  SetString(name, DateTimeToText(value));
}

// Erases only the first matching line, so a later duplicate of the name becomes the value that
// lookups find.
void TSettingsFile::Remove(std::string_view name) {
  int i = Find(name);
  if (i >= 0) {
    lines_.erase(lines_.begin() + i);
    Index();
  }
}

store::IoResult TSettingsFile::Save(const std::string& path, unsigned mode) const {
  store::WriteOptions opt;
  opt.mode = mode;
  // Lines are joined with CR LF and encoded to GBK; only the mode is taken from the caller.
  return store::WriteFile(path, Utf8ToGbk(Text()), opt);
}

store::IoResult UpdateSettingsFileImpl(const std::string& path,
                            const std::function<void(TSettingsFile&)>& edit, unsigned mode) {
  store::WriteOptions opt;
  opt.mode = mode;
  return store::UpdateFile(
      path,
      [&](const std::string& current, bool exists) -> std::optional<std::string> {
        // The file's bytes are decoded from GBK, edited, and re-encoded for comparison with the
        // bytes on disk.
        TSettingsFile f = TSettingsFile::FromText(GbkToUtf8(current));
        edit(f);
        std::string next = Utf8ToGbk(f.Text());
        // Serialising joins lines with CR LF, so an existing file with LF breaks differs and is
        // rewritten even when `edit` changed nothing. A missing file always gets text and is
        // created, even with no lines.
        if (exists && next == current) return std::nullopt;  // nothing changed
        return next;
      },
      opt);
}

// ---- List files -----------------------------------------------------------

std::vector<std::string> LoadListFile(const std::string& path, bool* loaded) {
  // Empty lines in the middle are kept as empty entries; a final line break adds none.
  return SplitLines(LoadTextFile(path, loaded));
}

store::IoResult SaveListFile(const std::string& path, const std::vector<std::string>& entries,
                  unsigned mode) {
  store::WriteOptions opt;
  opt.mode = mode;
  return store::WriteFile(path, Utf8ToGbk(ListToText(entries)), opt);
}

std::string ListToText(const std::vector<std::string>& entries) { return JoinLinesCRLF(entries); }

// ---- Text files -----------------------------------------------------------

std::string LoadTextFile(const std::string& path, bool* loaded) {
  std::string text;
  const store::ReadStatus status = store::ReadStoreText(path, text);
  if (loaded) *loaded = status == store::ReadStatus::Ok || status == store::ReadStatus::Missing;
  return text;
}

store::IoResult SaveTextFile(const std::string& path, std::string_view text, unsigned mode) {
  store::WriteOptions opt;
  opt.mode = mode;
  // The text is written as given, only encoded to GBK, with no change of line breaks.
  return store::WriteFile(path, Utf8ToGbk(text), opt);
}

}  // namespace qv
