// The automation class Filter (interface IFilter): one ordered list of rules,
// kept in a "Filter.ini" (the server's in the store root, a domain's in its
// directory, an account's in its directory).
//
// The file: section "Generl" (spelled so in every file) with "Enable", and one
// section per rule named by its number, "0", "1", ... without gaps; a rule's
// number is its position. The object loads one copy of the file when it is
// made; every change is made on that copy and the whole file is written back
// at once through the store's durable write (a change whose write fails is not
// kept). Rules (TRule, ucRule.h) share their filter's copy. Two objects on one
// file do not see each other's changes; the last write wins.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "automation/Automation.h"
#include "store/uIniFile32.h"

namespace qv {

class TRule;

class TFilter : public TAutoObject {
 public:
  // Unbound (made through the class registry): no rules, and every change
  // fails.
  TFilter();
  // Over the rules file `path`. A file without a "Generl" section gets
  // "Enable=1" written at once, so a new filter is enabled.
  explicit TFilter(std::string path);

  // For the rule runner: loads the file and never writes it (a missing file
  // is a filter without rules that is not enabled).
  static TRef<TFilter> OpenForReading(const std::string& path);

  const TInterfaceInfo& Interface() const override;

  std::int32_t get_Count() const;
  // A rule for that number while the filter has rules (a number without a
  // section reads as an empty rule); Nothing when it has none.
  TRef<TRule> get_Item(std::int32_t index);
  TRef<TRule> GetRule(std::int32_t ruleNo);
  TRef<TEnumVariant> get__NewEnum();
  TRef<TRule> Add();
  void Delete(std::int32_t ruleNo);
  bool get_Enabled() const;
  void put_Enabled(bool value);
  void MoveUp(std::int32_t ruleNo);
  void MoveDn(std::int32_t ruleNo);
  void GetInfo() {}
  void SetInfo() {}
  bool CheckCondition(const TVariant&) { return false; }

  // ---- For TRule and the rule runner ----
  const std::string& path() const { return path_; }
  const TIniFile32& ini() const { return ini_; }
  // Applies `edit` to a copy of the file and writes that copy; the object
  // keeps it only when the write succeeded. EQuorvexError when the filter is
  // unbound, read-only, was unreadable, or the file cannot be written.
  void Change(const std::function<void(TIniFile32&)>& edit);
  static std::string SectionName(std::int32_t ruleNo) { return std::to_string(ruleNo); }

 private:
  struct ReadOnlyTag {};
  TFilter(std::string path, ReadOnlyTag);
  void Load();
  void Swap(std::int32_t a, std::int32_t b);

  std::string path_;
  TIniFile32 ini_;
  bool readable_ = true;  // false: the file exists but could not be read
  bool readOnly_ = false;
};

}  // namespace qv
