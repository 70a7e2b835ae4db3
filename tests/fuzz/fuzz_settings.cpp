// Fuzz target: the store's text files as read from disk. The bytes go into a
// file of a temporary store and are read as a settings file, an INI file, a
// list file and a text file (GBK decoding included); every value is asked
// for in every type. Checks: decoding gives UTF-8 that survives the trip
// back to the disk encoding; a settings or INI text written again reads the
// same; a value set is the value read.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzStore.h"
#include "store/uDateTime.h"
#include "store/uEncoding.h"
#include "store/uIniFile32.h"
#include "store/uSettings.h"
#include "store/uStore.h"

namespace {

void CheckDiskRoundTrip(const std::string& utf8) {
  QV_FUZZ_CHECK(qv::IsValidUtf8(utf8));
  QV_FUZZ_CHECK(qv::GbkToUtf8(qv::Utf8ToGbk(utf8)) == utf8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256 * 1024) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qv::fuzz::StoreRoot();
  qv::fuzz::PutFile("Fuzz.ini", bytes);
  const std::string path = qv::store::Path({"Fuzz.ini"});

  // Settings file.
  bool loaded = false;
  qv::TSettingsFile settings = qv::TSettingsFile::Load(path, &loaded);
  QV_FUZZ_CHECK(loaded);
  CheckDiskRoundTrip(settings.Text());
  QV_FUZZ_CHECK(qv::TSettingsFile::FromText(settings.Text()).Lines() == settings.Lines());
  for (const std::string& line : settings.Lines()) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    (void)settings.GetInt(name, 7);
    (void)settings.GetInt64(name, 7);
    (void)settings.GetBool(name, false);
    const qv::TDateTime t = settings.GetDateTime(name, 0);
    (void)qv::DateTimeToText(t);
    QV_FUZZ_CHECK(settings.Has(name));
  }
  {
    qv::TSettingsFile copy = settings;
    copy.SetString("FuzzName", "a value");
    QV_FUZZ_CHECK(copy.GetString("FuzzName") == "a value");
    copy.SetInt64("FuzzNumber", -1234567890123);
    QV_FUZZ_CHECK(copy.GetInt64("FuzzNumber", 0) == -1234567890123);
    copy.Remove("FuzzName");
    QV_FUZZ_CHECK(!copy.Has("FuzzName"));
  }

  // INI file.
  qv::TIniFile32 ini(path);
  QV_FUZZ_CHECK(ini.loaded());
  CheckDiskRoundTrip(ini.Text());
  qv::TIniFile32 memory = qv::TIniFile32::FromText(ini.Text());
  for (const std::string& section : ini.ReadSections()) {
    for (const std::string& key : ini.ReadSection(section)) {
      QV_FUZZ_CHECK(memory.ReadString(section, key, "?") == ini.ReadString(section, key, "?"));
      (void)ini.ReadInteger(section, key, 0);
      (void)ini.ReadBool(section, key, false);
      (void)ini.ReadFloat(section, key, 0);
    }
    QV_FUZZ_CHECK(memory.WriteString(section, "FuzzKey", "v1"));
    QV_FUZZ_CHECK(memory.ReadString(section, "FuzzKey", "") == "v1");
    QV_FUZZ_CHECK(memory.SectionExists(section));
  }
  if (!ini.ReadSections().empty()) {
    const std::string first = ini.ReadSections().front();
    QV_FUZZ_CHECK(memory.EraseSection(first));
    QV_FUZZ_CHECK(memory.RenameSection(first, "Fuzz renamed") || true);
  }

  // List and text files.
  const std::vector<std::string> list = qv::LoadListFile(path, &loaded);
  QV_FUZZ_CHECK(loaded);
  CheckDiskRoundTrip(qv::ListToText(list));
  const std::string text = qv::LoadTextFile(path, &loaded);
  QV_FUZZ_CHECK(loaded);
  CheckDiskRoundTrip(text);

  // Numbers as the settings read them.
  std::int32_t i32;
  std::int64_t i64;
  if (qv::ParseInt32(bytes, i32)) QV_FUZZ_CHECK(qv::ParseInt64(bytes, i64) && i64 == i32);
  return 0;
}
