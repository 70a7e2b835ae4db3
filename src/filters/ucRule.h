// The automation class Rule (interface IRule): one rule of a Filter, all keys
// in the section named by its number:
//
//   Name, Enable (default off), AND (default on), Continue (default on),
//   Comment, Condition0.., Action0.. (numbered from 0 without gaps)
//
// A condition or action value is six fields joined by "|": "True"/"False",
// the type number, parameters 1 to 4; every field but the first is escaped
// (EscapeRuleField) so that "|", "=", "," line breaks and outer blanks
// survive the INI format.
//
// A rule writes only into a section that exists: a Rule taken for a number
// past the end (or left behind by a Delete) never creates a section out of
// order, its changes fail with "没有这个规则".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "automation/Automation.h"
#include "filters/ucFilter.h"

namespace qv {

// The six-field item escaping of the rule file: "$" first, then CR, LF, "|",
// "=", "," and blank; unescaping the other way round (codes in any case, "$24"
// last).
std::string EscapeRuleField(std::string_view value);
std::string UnescapeRuleField(std::string_view value);

// One condition or action as stored.
struct TRuleItem {
  bool enabled = false;
  // The type number; -1 when the field is missing or is not a decimal number
  // (a damaged line never reads as type 0, "all messages" / "delete").
  std::int32_t type = -1;
  std::string typeText;  // field 2 as stored (unescaped)
  std::array<std::string, 4> params;
};

// The stored line of an item: "True"/"False", type, four parameters.
std::string ComposeRuleItem(bool enabled, std::string_view typeText, const std::string& p1,
                            const std::string& p2, const std::string& p3, const std::string& p4);
// Splits and unescapes a stored line; missing fields keep the defaults.
TRuleItem ParseRuleItem(std::string_view line);

class TRule : public TAutoObject {
 public:
  TRule();  // unbound: reads give defaults, changes fail
  TRule(TRef<TFilter> filter, std::int32_t ruleNo);

  const TInterfaceInfo& Interface() const override;

  bool get_Enabled() const;
  void put_Enabled(bool value);
  bool get_ConditionAND() const;
  void put_ConditionAND(bool value);
  bool get_Continue() const;
  void put_Continue(bool value);
  std::string get_Name();
  void put_Name(const std::string& value);
  std::int32_t get_RuleNo() const { return ruleNo_; }
  void put_RuleNo(std::int32_t) {}
  std::string get_Comment() const;
  void put_Comment(const std::string& value);
  std::int32_t get_ConditionCount() const;
  std::int32_t get_ActionCount() const;
  std::int32_t AddCondition(bool aEnabled, std::int32_t aCondType, const std::string& aParam1,
                            const std::string& aParam2, const std::string& aParam3,
                            const std::string& aParam4);
  std::int32_t AddAction(bool aEnabled, std::int32_t aActionType, const std::string& aParam1,
                         const std::string& aParam2, const std::string& aParam3,
                         const std::string& aParam4);
  void DeleteCondition(std::int32_t condNo);
  void DeleteAction(std::int32_t actionNo);
  void GetCondition(std::int32_t aConditionNo, bool& aEnabled, std::int32_t& aCondType,
                    std::string& aParam1, std::string& aParam2, std::string& aParam3,
                    std::string& aParam4) const;
  void GetAction(std::int32_t aActionNo, bool& aEnabled, std::string& aActionType,
                 std::string& aParam1, std::string& aParam2, std::string& aParam3,
                 std::string& aParam4) const;
  void UpdateCondition(std::int32_t aConditionNo, bool aEnabled, std::int32_t aCondType,
                       const std::string& aParam1, const std::string& aParam2,
                       const std::string& aParam3, const std::string& aParam4);
  void UpdateAction(std::int32_t aActionNo, bool aEnabled, std::int32_t aActionType,
                    const std::string& aParam1, const std::string& aParam2,
                    const std::string& aParam3, const std::string& aParam4);
  void ConditionUp(std::int32_t cno);
  void ConditionDown(std::int32_t cno);
  void ActionUp(std::int32_t ano);
  void ActionDown(std::int32_t ano);

  // For the rule runner.
  TRuleItem ReadCondition(std::int32_t n) const { return ReadItem("Condition", n); }
  TRuleItem ReadAction(std::int32_t n) const { return ReadItem("Action", n); }

 private:
  std::string Section() const { return TFilter::SectionName(ruleNo_); }
  std::string Read(std::string_view key, const std::string& def = {}) const;
  bool ReadFlag(std::string_view key, bool def) const;
  // Changes the rule's own section; fails when it does not exist.
  void Change(const std::function<void(TIniFile32&, const std::string& section)>& edit);
  void Write(std::string_view key, const std::string& value);

  TRuleItem ReadItem(std::string_view prefix, std::int32_t n) const;
  std::int32_t CountKeys(std::string_view prefix) const;
  std::int32_t AddItem(std::string_view prefix, const std::string& line);
  void DeleteItem(std::string_view prefix, std::int32_t n);
  void UpdateItem(std::string_view prefix, std::int32_t n, const std::string& line,
                  const char* missingText);
  void SwapItems(std::string_view prefix, std::int32_t a, std::int32_t b);

  TRef<TFilter> filter_;
  std::int32_t ruleNo_ = 0;
};

}  // namespace qv
