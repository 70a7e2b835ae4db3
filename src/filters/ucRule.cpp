#include "filters/ucRule.h"

#include <utility>
#include <vector>

#include "store/uSettings.h"
#include "store/uStore.h"
#include "store/uText.h"

namespace qv {

namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// As ReplaceAll, matching `code` ("$0D") without regard to the letters' case.
void ReplaceCode(std::string& s, std::string_view code, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (i + code.size() <= s.size() && SameText(std::string_view(s).substr(i, code.size()), code)) {
      out += to;
      i += code.size();
    } else {
      out += s[i++];
    }
  }
  s = std::move(out);
}

std::string ItemKey(std::string_view prefix, std::int32_t n) {
  return std::string(prefix) + std::to_string(n);
}

constexpr const char* kNoRule = "没有这个规则";

}  // namespace

// ---- Item lines ----------------------------------------------------------------------------

std::string EscapeRuleField(std::string_view value) {
  std::string s(value);
  ReplaceAll(s, "$", "$24");
  ReplaceAll(s, "\r", "$0D");
  ReplaceAll(s, "\n", "$0A");
  ReplaceAll(s, "|", "$7C");
  ReplaceAll(s, "=", "$3D");
  ReplaceAll(s, ",", "$2C");
  ReplaceAll(s, " ", "$20");
  return s;
}

std::string UnescapeRuleField(std::string_view value) {
  std::string s(value);
  ReplaceCode(s, "$0D", "\r");
  ReplaceCode(s, "$0A", "\n");
  ReplaceCode(s, "$7C", "|");
  ReplaceCode(s, "$3D", "=");
  ReplaceCode(s, "$2C", ",");
  ReplaceCode(s, "$20", " ");
  ReplaceCode(s, "$24", "$");
  return s;
}

std::string ComposeRuleItem(bool enabled, std::string_view typeText, const std::string& p1,
                            const std::string& p2, const std::string& p3, const std::string& p4) {
  std::string line = enabled ? "True" : "False";
  for (std::string_view field : {typeText, std::string_view(p1), std::string_view(p2),
                                 std::string_view(p3), std::string_view(p4)}) {
    line += '|';
    line += EscapeRuleField(field);
  }
  return line;
}

TRuleItem ParseRuleItem(std::string_view line) {
  TRuleItem item;
  if (line.empty()) return item;
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t bar = line.find('|', start);
    fields.push_back(UnescapeRuleField(line.substr(start, bar == std::string_view::npos ? line.npos : bar - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  item.enabled = fields[0] == "True";
  if (fields.size() > 1) {
    item.typeText = fields[1];
    std::int32_t t;
    if (ParseInt32(fields[1], t)) item.type = t;
  }
  for (std::size_t i = 0; i < 4 && i + 2 < fields.size(); ++i) item.params[i] = fields[i + 2];
  return item;
}

// ---- TRule -----------------------------------------------------------------------------------

TRule::TRule() = default;

TRule::TRule(TRef<TFilter> filter, std::int32_t ruleNo) : filter_(std::move(filter)), ruleNo_(ruleNo) {}

const TInterfaceInfo& TRule::Interface() const {
  static const TInterfaceInfo info = [] {
    return TInterfaceBuilder<TRule>("IRule", "{172C24A5-B025-4474-B2DA-54B6288E8D7E}")
        .Property<&TRule::get_Enabled, &TRule::put_Enabled>("Enabled")
        .Property<&TRule::get_ConditionAND, &TRule::put_ConditionAND>("ConditionAND")
        .Property<&TRule::get_Continue, &TRule::put_Continue>("Continue")
        .Property<&TRule::get_Name, &TRule::put_Name>("Name")
        .Property<&TRule::get_RuleNo, &TRule::put_RuleNo>("RuleNo")
        .Property<&TRule::get_Comment, &TRule::put_Comment>("Comment")
        .Get<&TRule::get_ConditionCount>("ConditionCount")
        .Get<&TRule::get_ActionCount>("ActionCount")
        .Method<&TRule::AddCondition>("AddCondition",
                                      {P("aEnabled"), P("aCondType"), P("aParam1", ""), P("aParam2", ""),
                                       P("aParam3", ""), P("aParam4", "")})
        .Method<&TRule::AddAction>("AddAction",
                                   {P("aEnabled"), P("aActionType"), P("aParam1", ""), P("aParam2", ""),
                                    P("aParam3", ""), P("aParam4", "")})
        .Method<&TRule::DeleteCondition>("DeleteCondition", {P("CondNo")})
        .Method<&TRule::DeleteAction>("DeleteAction", {P("ActionNo")})
        .Method<&TRule::GetCondition>("GetCondition",
                                      {P("aConditionNo"), P("aEnabled"), P("aCondType"), P("aParam1"),
                                       P("aParam2"), P("aParam3"), P("aParam4")})
        .Method<&TRule::GetAction>("GetAction",
                                   {P("aActionNo"), P("aEnabled"), P("aActionType"), P("aParam1"),
                                    P("aParam2"), P("aParam3"), P("aParam4")})
        .Method<&TRule::UpdateCondition>("UpdateCondition",
                                         {P("aConditionNo"), P("aEnabled"), P("aCondType"), P("aParam1", ""),
                                          P("aParam2", ""), P("aParam3", ""), P("aParam4", "")})
        .Method<&TRule::UpdateAction>("UpdateAction",
                                      {P("aActionNo"), P("aEnabled"), P("aActionType"), P("aParam1", ""),
                                       P("aParam2", ""), P("aParam3", ""), P("aParam4", "")})
        .Method<&TRule::ConditionUp>("ConditionUp", {P("cno")})
        .Method<&TRule::ConditionDown>("ConditionDown", {P("cno")})
        .Method<&TRule::ActionUp>("ActionUp", {P("ano")})
        .Method<&TRule::ActionDown>("ActionDown", {P("ano")})
        .Build();
  }();
  return info;
}

std::string TRule::Read(std::string_view key, const std::string& def) const {
  if (!filter_) return def;
  return filter_->ini().ReadString(Section(), key, def);
}

bool TRule::ReadFlag(std::string_view key, bool def) const {
  if (!filter_) return def;
  return filter_->ini().ReadBool(Section(), key, def);
}

void TRule::Change(const std::function<void(TIniFile32&, const std::string&)>& edit) {
  if (!filter_) throw EQuorvexError("过滤器没有规则文件");
  const std::string section = Section();
  if (!filter_->ini().SectionExists(section)) throw EQuorvexError(kNoRule);
  filter_->Change([&](TIniFile32& ini) { edit(ini, section); });
}

void TRule::Write(std::string_view key, const std::string& value) {
  Change([&](TIniFile32& ini, const std::string& section) { ini.WriteString(section, key, value); });
}

bool TRule::get_Enabled() const { return ReadFlag("Enable", false); }
void TRule::put_Enabled(bool value) { Write("Enable", value ? "1" : "0"); }
bool TRule::get_ConditionAND() const { return ReadFlag("AND", true); }
void TRule::put_ConditionAND(bool value) { Write("AND", value ? "1" : "0"); }
bool TRule::get_Continue() const { return ReadFlag("Continue", true); }
void TRule::put_Continue(bool value) { Write("Continue", value ? "1" : "0"); }

std::string TRule::get_Name() {
  std::string name = Read("Name");
  if (!name.empty()) return name;
  name = "Rule" + std::to_string(ruleNo_);
  // The default is written back, but only into an existing section, and a
  // read never fails because the write did.
  if (filter_ && filter_->ini().SectionExists(Section())) {
    try {
      Write("Name", name);
    } catch (const EQuorvexError&) {
    }
  }
  return name;
}

void TRule::put_Name(const std::string& value) { Write("Name", value); }
std::string TRule::get_Comment() const { return Read("Comment"); }
void TRule::put_Comment(const std::string& value) { Write("Comment", value); }

std::int32_t TRule::CountKeys(std::string_view prefix) const {
  if (!filter_) return 0;
  std::int32_t n = 0;
  for (const std::string& key : filter_->ini().ReadSection(Section()))
    if (key.size() >= prefix.size() && SameText(std::string_view(key).substr(0, prefix.size()), prefix)) ++n;
  return n;
}

std::int32_t TRule::get_ConditionCount() const { return CountKeys("Condition"); }
std::int32_t TRule::get_ActionCount() const { return CountKeys("Action"); }

TRuleItem TRule::ReadItem(std::string_view prefix, std::int32_t n) const {
  return ParseRuleItem(Read(ItemKey(prefix, n)));
}

std::int32_t TRule::AddItem(std::string_view prefix, const std::string& line) {
  std::int32_t n = 0;
  while (!Read(ItemKey(prefix, n)).empty()) ++n;
  Write(ItemKey(prefix, n), line);
  return n;
}

void TRule::DeleteItem(std::string_view prefix, std::int32_t n) {
  if (n < 0) return;
  Change([&](TIniFile32& ini, const std::string& section) {
    ini.DeleteKey(section, ItemKey(prefix, n));
    for (std::int32_t i = n;; ++i) {
      std::string next = ini.ReadString(section, ItemKey(prefix, i + 1), {});
      if (next.empty()) break;
      ini.WriteString(section, ItemKey(prefix, i), next);
      ini.DeleteKey(section, ItemKey(prefix, i + 1));
    }
  });
}

void TRule::UpdateItem(std::string_view prefix, std::int32_t n, const std::string& line,
                       const char* missingText) {
  if (Read(ItemKey(prefix, n)).empty()) throw EQuorvexError(missingText);
  Write(ItemKey(prefix, n), line);
}

void TRule::SwapItems(std::string_view prefix, std::int32_t a, std::int32_t b) {
  Change([&](TIniFile32& ini, const std::string& section) {
    const std::string ka = ItemKey(prefix, a), kb = ItemKey(prefix, b);
    const std::string va = ini.ReadString(section, ka, {}), vb = ini.ReadString(section, kb, {});
    auto put = [&](const std::string& key, const std::string& value) {
      if (value.empty())
        ini.DeleteKey(section, key);
      else
        ini.WriteString(section, key, value);
    };
    put(ka, vb);
    put(kb, va);
  });
}

std::int32_t TRule::AddCondition(bool aEnabled, std::int32_t aCondType, const std::string& aParam1,
                                 const std::string& aParam2, const std::string& aParam3,
                                 const std::string& aParam4) {
  return AddItem("Condition",
                 ComposeRuleItem(aEnabled, std::to_string(aCondType), aParam1, aParam2, aParam3, aParam4));
}

std::int32_t TRule::AddAction(bool aEnabled, std::int32_t aActionType, const std::string& aParam1,
                              const std::string& aParam2, const std::string& aParam3,
                              const std::string& aParam4) {
  return AddItem("Action",
                 ComposeRuleItem(aEnabled, std::to_string(aActionType), aParam1, aParam2, aParam3, aParam4));
}

void TRule::DeleteCondition(std::int32_t condNo) { DeleteItem("Condition", condNo); }
void TRule::DeleteAction(std::int32_t actionNo) { DeleteItem("Action", actionNo); }

void TRule::GetCondition(std::int32_t aConditionNo, bool& aEnabled, std::int32_t& aCondType,
                         std::string& aParam1, std::string& aParam2, std::string& aParam3,
                         std::string& aParam4) const {
  TRuleItem item = ReadItem("Condition", aConditionNo);
  aEnabled = item.enabled;
  aCondType = item.type;
  aParam1 = item.params[0];
  aParam2 = item.params[1];
  aParam3 = item.params[2];
  aParam4 = item.params[3];
}

void TRule::GetAction(std::int32_t aActionNo, bool& aEnabled, std::string& aActionType,
                      std::string& aParam1, std::string& aParam2, std::string& aParam3,
                      std::string& aParam4) const {
  const std::string line = Read(ItemKey("Action", aActionNo));
  TRuleItem item = ParseRuleItem(line);
  aEnabled = item.enabled;
  // The type as stored, as text; "-1" when the line has no type field.
  aActionType = line.find('|') == std::string::npos ? std::string("-1") : item.typeText;
  aParam1 = item.params[0];
  aParam2 = item.params[1];
  aParam3 = item.params[2];
  aParam4 = item.params[3];
}

void TRule::UpdateCondition(std::int32_t aConditionNo, bool aEnabled, std::int32_t aCondType,
                            const std::string& aParam1, const std::string& aParam2,
                            const std::string& aParam3, const std::string& aParam4) {
  UpdateItem("Condition", aConditionNo,
             ComposeRuleItem(aEnabled, std::to_string(aCondType), aParam1, aParam2, aParam3, aParam4),
             "没有这个条件");
}

void TRule::UpdateAction(std::int32_t aActionNo, bool aEnabled, std::int32_t aActionType,
                         const std::string& aParam1, const std::string& aParam2,
                         const std::string& aParam3, const std::string& aParam4) {
  UpdateItem("Action", aActionNo,
             ComposeRuleItem(aEnabled, std::to_string(aActionType), aParam1, aParam2, aParam3, aParam4),
             "没有这个动作");
}

void TRule::ConditionUp(std::int32_t cno) {
  if (cno > 0 && !Read(ItemKey("Condition", cno)).empty()) SwapItems("Condition", cno - 1, cno);
}

void TRule::ConditionDown(std::int32_t cno) {
  if (cno >= 0 && !Read(ItemKey("Condition", cno + 1)).empty()) SwapItems("Condition", cno, cno + 1);
}

void TRule::ActionUp(std::int32_t ano) {
  if (ano > 0 && !Read(ItemKey("Action", ano)).empty()) SwapItems("Action", ano - 1, ano);
}

void TRule::ActionDown(std::int32_t ano) {
  if (ano >= 0 && !Read(ItemKey("Action", ano + 1)).empty()) SwapItems("Action", ano, ano + 1);
}

}  // namespace qv

QV_REGISTER_CLASS(qv::TRule, "Rule");
