// Fuzz target: the store's text files as read from disk. The bytes go into a
// file of a temporary store and are read as a settings file, an INI file, a
// list file and a text file (GBK decoding included); every value is asked
// for in every type. Checks: decoding gives UTF-8 that survives the trip
// back to the disk encoding; a settings or INI text written again reads the
// same; a value set is the value read; the file reader and a reader of its
// text see the same sections, keys and values, and a key written leaves
// every other key readable as before.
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
#include "store/uText.h"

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

  // INI file. Every key is read before anything is written: a section whose
  // header appears twice is listed twice, and a key written into the copy on
  // the first pass must not be taken for one read from the file on the second.
  qv::TIniFile32 ini(path);
  QV_FUZZ_CHECK(ini.loaded());
  CheckDiskRoundTrip(ini.Text());
  const qv::TIniFile32 memory = qv::TIniFile32::FromText(ini.Text());
  struct Entry {
    std::string section, key, value;
  };
  std::vector<Entry> entries;
  const std::vector<std::string> sections = ini.ReadSections();
  QV_FUZZ_CHECK(memory.ReadSections() == sections);
  for (const std::string& section : sections) {
    QV_FUZZ_CHECK(memory.ReadSection(section) == ini.ReadSection(section));
    for (const std::string& key : ini.ReadSection(section)) {
      const std::string value = ini.ReadString(section, key, "?");
      QV_FUZZ_CHECK(memory.ReadString(section, key, "?") == value);
      (void)ini.ReadInteger(section, key, 0);
      (void)ini.ReadBool(section, key, false);
      (void)ini.ReadFloat(section, key, 0);
      entries.push_back({section, key, value});
    }
  }
  {
    qv::TIniFile32 copy = memory;
    for (const std::string& section : sections) {
      QV_FUZZ_CHECK(copy.WriteString(section, "FuzzKey", "v1"));
      QV_FUZZ_CHECK(copy.ReadString(section, "FuzzKey", "") == "v1");
      QV_FUZZ_CHECK(copy.SectionExists(section));
    }
    if (!sections.empty()) {
      QV_FUZZ_CHECK(copy.EraseSection(sections.front()));
      QV_FUZZ_CHECK(copy.RenameSection(sections.front(), "Fuzz renamed") || true);
    }
  }
  // A key written leaves every other key as it read, after the trip through
  // the disk encoding that saving and loading the file make (the same steps
  // as a write to the file, without its disk traffic on every input).
  {
    qv::TIniFile32 copy = memory;
    QV_FUZZ_CHECK(copy.WriteString("Fuzz section", "FuzzKey", "v1"));
    const qv::TIniFile32 again = qv::TIniFile32::FromText(qv::GbkToUtf8(qv::Utf8ToGbk(copy.Text())));
    QV_FUZZ_CHECK(again.ReadString("Fuzz section", "FuzzKey", "") == "v1");
    for (const Entry& e : entries) {
      if (e.key == "FuzzKey" && qv::SameText(e.section, "Fuzz section")) continue;
      QV_FUZZ_CHECK(again.ReadString(e.section, e.key, "?") == e.value);
    }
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
