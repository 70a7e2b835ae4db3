// Settings files, list files and text files of the store.
//
// All three are store text: GBK on disk, UTF-8 here (uEncoding.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/uDateTime.h"
#include "store/uStore.h"

namespace qv {

// Splits text into lines at CR, LF or CR LF. A final line break adds no empty line.
std::vector<std::string> SplitLines(std::string_view text);
// Joins lines, each followed by CR LF (the last one too).
std::string JoinLinesCRLF(const std::vector<std::string>& lines);

// A settings file: flat `Name=Value` lines, names matched without regard to
// case, first match wins, values not trimmed. Unknown names are kept.
class TSettingsFile {
 public:
  TSettingsFile() = default;
  explicit TSettingsFile(std::vector<std::string> lines) : lines_(std::move(lines)) { Index(); }
  static TSettingsFile FromText(std::string_view utf8Text);

  // Loads from the store. A missing file gives an empty object; `loaded` tells
  // whether the file could be read (false when it stayed locked or failed).
  static TSettingsFile Load(const std::string& path, bool* loaded = nullptr);

  bool Has(std::string_view name) const;
  std::string GetString(std::string_view name, const std::string& def = {}) const;
  std::int32_t GetInt(std::string_view name, std::int32_t def) const;
  std::int64_t GetInt64(std::string_view name, std::int64_t def) const;
  bool GetBool(std::string_view name, bool def) const;
  TDateTime GetDateTime(std::string_view name, TDateTime def) const;

  // An empty string removes the name's line.
  void SetString(std::string_view name, std::string_view value);
  void SetInt(std::string_view name, std::int32_t value);
  void SetInt64(std::string_view name, std::int64_t value);
  void SetBool(std::string_view name, bool value);
  void SetDateTime(std::string_view name, TDateTime value);
  void Remove(std::string_view name);

  const std::vector<std::string>& Lines() const { return lines_; }
  std::string Text() const { return JoinLinesCRLF(lines_); }

  // Writes the whole file (staged and renamed into place).
  store::IoResult Save(const std::string& path, unsigned mode = 0660) const;

 private:
  int Find(std::string_view name) const;
  // The value of the first line of `name`, if there is one.
  const char* Value(std::string_view name, std::size_t& size) const;
  void Index();
  std::vector<std::string> lines_;
  // A file of many lines is looked up by (folded name hash, line), sorted;
  // a short one is scanned.
  std::vector<std::pair<std::uint64_t, int>> index_;
};

// Loads `path`, lets `edit` change it and writes it back under one lock. Fails
// without writing when the file cannot be read (a locked file is never taken
// for an empty one).
template <class Edit>
store::IoResult UpdateSettingsFile(const std::string& path, Edit&& edit, unsigned mode = 0660);

// Strict decimal parsing used by the settings helpers (optional sign, digits).
bool ParseInt32(std::string_view text, std::int32_t& out);
bool ParseInt64(std::string_view text, std::int64_t& out);

// List files: one entry per line, entries kept as written.
// `loaded` (when given) tells whether the file could be read: false when it
// stayed locked or failed; a missing file is read (empty).
std::vector<std::string> LoadListFile(const std::string& path, bool* loaded = nullptr);
store::IoResult SaveListFile(const std::string& path, const std::vector<std::string>& entries,
                             unsigned mode = 0660);
// The list as one text with CR LF after every entry (the interface form).
std::string ListToText(const std::vector<std::string>& entries);

// Text files: the whole file is one value.
std::string LoadTextFile(const std::string& path, bool* loaded = nullptr);
store::IoResult SaveTextFile(const std::string& path, std::string_view text, unsigned mode = 0660);

// ---- implementation of the template ----
store::IoResult UpdateSettingsFileImpl(const std::string& path,
                                       const std::function<void(TSettingsFile&)>& edit, unsigned mode);
template <class Edit>
store::IoResult UpdateSettingsFile(const std::string& path, Edit&& edit, unsigned mode) {
  return UpdateSettingsFileImpl(path, std::function<void(TSettingsFile&)>(std::forward<Edit>(edit)),
                                mode);
}

}  // namespace qv
