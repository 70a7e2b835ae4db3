#include "directory/ucOutPOP3s.h"

#include <functional>
#include <optional>
#include <utility>

#include "automation/Registry.h"
#include "store/uEncoding.h"
#include "store/uFunction.h"
#include "store/uSettings.h"
#include "store/uStore.h"
#include "store/uText.h"

namespace qv {

namespace {

// The name of a line: the text before its first "="; false for a line without one.
bool LineName(const std::string& line, std::string& name) {
  std::size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  name = line.substr(0, eq);
  return true;
}

// Sets `name` to `record` in place (first line of that name, any case) or
// appends it. Unlike a settings string, an empty record keeps its line: the
// record exists, with every value at its default.
void SetRecord(std::vector<std::string>& lines, const std::string& name, const std::string& record) {
  std::string line = name + "=" + record;
  std::string n;
  for (std::string& l : lines) {
    if (LineName(l, n) && SameText(n, name)) {
      l = std::move(line);
      return;
    }
  }
  lines.push_back(std::move(line));
}

// Runs `edit` on the file's lines under the file's lock and writes them back
// (mode 0660) only when it returns true: an edit that changes nothing never
// creates the file. `edit` may run more than once (when the file appears
// meanwhile); it must start from the lines it is given.
bool EditLines(const std::string& path,
               const std::function<bool(std::vector<std::string>& lines)>& edit) {
  return store::UpdateFile(path,
                           [&](const std::string& current, bool) -> std::optional<std::string> {
                             std::vector<std::string> lines = SplitLines(GbkToUtf8(current));
                             if (!edit(lines)) return std::nullopt;
                             return Utf8ToGbk(JoinLinesCRLF(lines));
                           })
      .ok();
}

constexpr const char* kNoSuchOutPOP3 = "没有这个外部POP3项目";

}  // namespace

// ---- The service's reader ----------------------------------------------------------

std::vector<TOutPOP3Entry> ReadOutPOP3List(const std::string& path) {
  std::vector<TOutPOP3Entry> entries;
  if (path.empty()) return entries;
  std::string name;
  const TSettingsFile file = TSettingsFile::Load(path);
  for (const std::string& line : file.Lines()) {
    if (!LineName(line, name) || name.empty()) continue;
    entries.push_back(DecodeOutPOP3Record(name, std::string_view(line).substr(name.size() + 1)));
  }
  return entries;
}

// ---- Member table ------------------------------------------------------------------

const TInterfaceInfo& TOutPOP3s::Interface() const {
  using O = TOutPOP3s;
  static const TInterfaceInfo info =
      TInterfaceBuilder<O>("IOutPOP3s", "{7D2D0D20-D462-4E73-B79B-CEFFC807A57B}")
          .Get<&O::get_Count>("Count")
          .Get<&O::get_Item>("Item", {P("Index")})
          .NewEnum<&O::get__NewEnum>()
          .Get<&O::GetOutPOP3>("GetOutPOP3", {P("aName")})
          .Method<&O::Add>("Add", {P("aName"), P("aServer"), P("aAccount"), P("APassword")})
          .Method<&O::Delete>("Delete", {P("aName")})
          .Build();
  return info;
}

// ---- Binding -----------------------------------------------------------------------

void TOutPOP3s::BindTo(const std::string& path) {
  path_ = path;
  Reload();
}

void TOutPOP3s::Reload() {
  lines_.clear();
  if (!path_.empty()) lines_ = TSettingsFile::Load(path_).Lines();
}

// ---- Members -----------------------------------------------------------------------

TRef<TOutPOP3> TOutPOP3s::get_Item(std::int32_t index) const {
  if (index < 0) throw EQuorvexError("List index out of bounds (" + std::to_string(index) + ")");
  if (index >= get_Count()) return {};
  std::string name;
  if (!LineName(lines_[static_cast<std::size_t>(index)], name) || name.empty()) return {};
  return GetOutPOP3(name);
}

TRef<TEnumVariant> TOutPOP3s::get__NewEnum() {
  // The records are walked with Count and Item; there is no enumerator.
  return {};
}

TRef<TOutPOP3> TOutPOP3s::GetOutPOP3(const std::string& aName) const {
  auto item = MakeRef<TOutPOP3>();
  item->BindTo(path_, aName);
  return item;
}

TRef<TOutPOP3> TOutPOP3s::Add(const std::string& aName, const std::string& aServer,
                              const std::string& aAccount, const std::string& aPassword) {
  if (aName.empty() || !IsSafeName(aName)) throw EQuorvexError(kInvalidOutPOP3Name);
  for (const std::string* v : {&aServer, &aAccount, &aPassword})
    if (!IsOutPOP3Value(*v)) throw EQuorvexError(kOutPOP3ValueHasLineBreak);

  if (path_.empty()) {
    // No file: an object holding the values, which writes nothing either.
    auto item = MakeRef<TOutPOP3>();
    item->BindTo({}, aName);
    item->put_Server(aServer);
    item->put_Account(aAccount);
    item->put_Password(aPassword);
    return item;
  }

  TOutPOP3Entry entry;
  entry.server = aServer;
  entry.account = aAccount;
  entry.password = aPassword;
  const std::string record = EncodeOutPOP3Record(entry, false);
  std::vector<std::string> written;
  const bool ok = EditLines(path_, [&](std::vector<std::string>& lines) {
    SetRecord(lines, aName, record);
    written = lines;
    return true;
  });
  if (ok)
    lines_ = std::move(written);
  else
    Reload();
  return GetOutPOP3(aName);
}

void TOutPOP3s::Delete(const std::string& aName) {
  if (path_.empty()) throw EQuorvexError(kNoSuchOutPOP3);
  bool found = false;
  std::vector<std::string> written;
  const bool ok = EditLines(path_, [&](std::vector<std::string>& lines) {
    std::string n;
    found = false;
    for (auto it = lines.begin(); it != lines.end(); ++it) {
      if (LineName(*it, n) && SameText(n, aName)) {
        lines.erase(it);
        found = true;
        break;
      }
    }
    written = lines;
    return found;
  });
  if (!found) throw EQuorvexError(kNoSuchOutPOP3);
  if (ok)
    lines_ = std::move(written);
  else
    Reload();
}

}  // namespace qv

QV_REGISTER_CLASS(qv::TOutPOP3s, "OutPOP3s");
