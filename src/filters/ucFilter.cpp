#include "filters/ucFilter.h"

#include <utility>
#include <vector>

#include "filters/ucRule.h"
#include "store/uEncoding.h"
#include "store/uSettings.h"
#include "store/uStore.h"
#include "store/uTextCache.h"

namespace qv {

namespace {

constexpr std::string_view kGeneral = "Generl";
constexpr std::string_view kNewFile = "[Generl]\r\nEnable=1\r\n";

// The file text as written: no blank line at the top and never two in a row
// (removing sections leaves blank lines behind in the reader's copy).
std::string FileText(const TIniFile32& ini) {
  std::vector<std::string> lines;
  for (const std::string& line : ini.Lines()) {
    bool blank = line.find_first_not_of(" \t") == std::string::npos;
    if (blank && (lines.empty() || lines.back().empty())) continue;
    lines.push_back(blank ? std::string() : line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return JoinLinesCRLF(lines);
}

}  // namespace

TFilter::TFilter() : ini_(TIniFile32::FromText({})), readOnly_(true) {}

TFilter::TFilter(std::string path) : path_(std::move(path)), ini_(TIniFile32::FromText({})) {
  Load();
  if (readable_ && !ini_.SectionExists(kGeneral)) {
    // A new filter is enabled. When this first write fails the object still
    // works on its copy; the next change writes the section with it.
    try {
      if (ini_.Lines().empty())
        Change([](TIniFile32& ini) { ini = TIniFile32::FromText(kNewFile); });
      else
        Change([](TIniFile32& ini) { ini.WriteString(kGeneral, "Enable", "1"); });
    } catch (const EQuorvexError&) {
    }
  }
}

TFilter::TFilter(std::string path, ReadOnlyTag)
    : path_(std::move(path)), ini_(TIniFile32::FromText({})), readOnly_(true) {
  Load();
}

TRef<TFilter> TFilter::OpenForReading(const std::string& path) {
  return TRef<TFilter>(new TFilter(path, ReadOnlyTag{}));
}

// Through the store's text cache: the rule runner loads the filters of three
// levels for every message, and an unchanged file then costs one stat (every
// change of the file is still seen by the next load).
void TFilter::Load() {
  std::string text;
  const store::ReadStatus status = store::ReadStoreText(path_, text);
  if (status == store::ReadStatus::Ok)
    ini_ = TIniFile32::FromText(text);
  else
    readable_ = status == store::ReadStatus::Missing;
}

void TFilter::Change(const std::function<void(TIniFile32&)>& edit) {
  if (path_.empty()) throw EQuorvexError("过滤器没有规则文件");
  if (!readable_) throw EQuorvexError("无法读取规则文件 [" + path_ + "]");
  if (readOnly_) throw EQuorvexError("规则文件 [" + path_ + "] 只读");
  TIniFile32 copy = ini_;  // in memory: its writes do not touch the disk
  edit(copy);
  std::string text = FileText(copy);
  if (!store::WriteFile(path_, Utf8ToGbk(text))) throw EQuorvexError("无法写入规则文件 [" + path_ + "]");
  ini_ = TIniFile32::FromText(text);
}

// ---- IFilter -----------------------------------------------------------------------------

const TInterfaceInfo& TFilter::Interface() const {
  static const TInterfaceInfo info =
      TInterfaceBuilder<TFilter>("IFilter", "{2DA67393-9505-43EF-B6EE-49501727DDED}")
          .Get<&TFilter::get_Count>("Count")
          .Get<&TFilter::get_Item>("Item", {P("Index")})
          .Method<&TFilter::GetRule>("GetRule", {P("RuleNo")})
          .NewEnum<&TFilter::get__NewEnum>()
          .Method<&TFilter::Add>("Add")
          .Method<&TFilter::Delete>("Delete", {P("RuleNo")})
          .Property<&TFilter::get_Enabled, &TFilter::put_Enabled>("Enabled")
          .Method<&TFilter::MoveUp>("MoveUp", {P("RuleNo")})
          .Method<&TFilter::MoveDn>("MoveDn", {P("RuleNo")})
          .Method<&TFilter::GetInfo>("GetInfo")
          .Method<&TFilter::SetInfo>("SetInfo")
          .Method<&TFilter::CheckCondition>("CheckCondition", {P("MessageInfo")})
          .Build();
  return info;
}

std::int32_t TFilter::get_Count() const {
  // Every section but "Generl" is a rule.
  auto n = static_cast<std::int32_t>(ini_.ReadSections().size()) - 1;
  return n > 0 ? n : 0;
}

TRef<TRule> TFilter::get_Item(std::int32_t index) {
  if (get_Count() <= 0) return {};
  return MakeRef<TRule>(TRef<TFilter>(this), index);
}

TRef<TRule> TFilter::GetRule(std::int32_t ruleNo) { return get_Item(ruleNo); }

TRef<TEnumVariant> TFilter::get__NewEnum() {
  TRef<TFilter> self(this);
  return TEnumVariant::FromCallback([self] { return self->get_Count(); },
                                    [self](std::int32_t i) {
                                      return TVariant(TRef<TAutoObject>(self->get_Item(i)));
                                    });
}

TRef<TRule> TFilter::Add() {
  const std::int32_t n = get_Count();
  Change([n](TIniFile32& ini) { ini.WriteString(SectionName(n), "Name", "Rule" + std::to_string(n)); });
  return MakeRef<TRule>(TRef<TFilter>(this), n);
}

void TFilter::Delete(std::int32_t ruleNo) {
  const std::int32_t count = get_Count();
  if (ruleNo < 0 || ruleNo >= count) return;
  Change([&](TIniFile32& ini) {
    ini.EraseSection(SectionName(ruleNo));
    for (std::int32_t n = ruleNo + 1; n < count; ++n) ini.RenameSection(SectionName(n), SectionName(n - 1));
  });
}

bool TFilter::get_Enabled() const { return ini_.ReadBool(kGeneral, "Enable", false); }

void TFilter::put_Enabled(bool value) {
  Change([value](TIniFile32& ini) { ini.WriteBool(kGeneral, "Enable", value); });
}

// Swaps two rules by renaming their sections on the copy: the temporary name
// exists only in memory, and the file is written once.
void TFilter::Swap(std::int32_t a, std::int32_t b) {
  Change([a, b](TIniFile32& ini) {
    std::string tmp = "tmp";
    while (ini.SectionExists(tmp)) tmp += "_";
    ini.RenameSection(SectionName(a), tmp);
    ini.RenameSection(SectionName(b), SectionName(a));
    ini.RenameSection(tmp, SectionName(b));
  });
}

void TFilter::MoveUp(std::int32_t ruleNo) {
  if (ruleNo > 0 && ruleNo <= get_Count() - 1) Swap(ruleNo, ruleNo - 1);
}

void TFilter::MoveDn(std::int32_t ruleNo) {
  if (ruleNo >= 0 && ruleNo < get_Count() - 1) Swap(ruleNo, ruleNo + 1);
}

}  // namespace qv

QV_REGISTER_CLASS(qv::TFilter, "Filter");
