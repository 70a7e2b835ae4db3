// TIniFile32: the sectioned INI file of the store.
//
// Section names match without regard to case, keys with regard to case; keys
// and values are trimmed. The file is loaded at creation and every change
// writes the whole file back at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class TIniFile32 {
 public:
  // Loads the file when it exists. `loaded()` is false when it exists but could
  // not be read (locked or failed); writers should then not save over it.
  explicit TIniFile32(std::string path);
  static TIniFile32 FromText(std::string_view utf8Text);  // not backed by a file

  bool loaded() const { return loaded_; }
  const std::string& path() const { return path_; }

  std::string ReadString(std::string_view section, std::string_view key, const std::string& def) const;
  std::int32_t ReadInteger(std::string_view section, std::string_view key, std::int32_t def) const;
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  double ReadFloat(std::string_view section, std::string_view key, double def) const;

  // Each write saves the whole file and returns whether that succeeded.
  bool WriteString(std::string_view section, std::string_view key, std::string_view value);
  bool WriteInteger(std::string_view section, std::string_view key, std::int32_t value);
  bool WriteBool(std::string_view section, std::string_view key, bool value);
  bool WriteFloat(std::string_view section, std::string_view key, double value);

  bool DeleteKey(std::string_view section, std::string_view key);
  bool EraseSection(std::string_view section);
  bool RenameSection(std::string_view oldName, std::string_view newName);

  bool SectionExists(std::string_view section) const;
  std::vector<std::string> ReadSection(std::string_view section) const;  // keys
  std::vector<std::string> ReadSections() const;                         // section names

  const std::vector<std::string>& Lines() const { return lines_; }
  std::string Text() const;

 private:
  TIniFile32() = default;
  int FindSection(std::string_view section) const;
  bool Save();

  std::string path_;
  std::vector<std::string> lines_;
  bool loaded_ = true;
};

}  // namespace qv
