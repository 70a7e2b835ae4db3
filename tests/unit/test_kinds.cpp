// The store's file kinds: settings, list, text and sectioned INI files, the
// dollar escape, message ids and queue files.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "store/uCommon.h"
#include "store/uEncoding.h"
#include "store/uIniFile32.h"
#include "store/uSettings.h"
#include "store/uStore.h"
#include "support/TempStore.h"

namespace qv {
namespace {

// Tests that need a store of their own.
class KindsStore : public test::StoreTest {};

// "中文" in UTF-8 and in GBK.
const std::string kChineseUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";
const std::string kChineseGbk = "\xD6\xD0\xCE\xC4";

// Holds an exclusive flock on a file from a separate descriptor, as another
// process holding the store file would.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(0, ::flock(fd_, LOCK_EX));
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// ---- Lines ----------------------------------------------------------------

TEST(KindsLines, SplitAtCrLfOrCrLf) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\nb\rc\r\nd", {"a", "b", "c", "d"}},
      {"a\r\n\r\nb\r\n", {"a", "", "b"}},
      {"\n\n", {"", ""}},
      {"a\r\r\n", {"a", ""}},
      {"a\n\r", {"a", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.text), c.lines) << "text: " << c.text;
  EXPECT_EQ(JoinLinesCRLF({"a", "", "b"}), "a\r\n\r\nb\r\n");
  EXPECT_EQ(JoinLinesCRLF({}), "");
}

TEST(KindsLines, StrictDecimal) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
  } cases[] = {
      {"0", true, 0},          {"42", true, 42},          {"-7", true, -7},
      {"+7", true, 7},         {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483648LL},
      {"2147483648", false, 0}, {"", false, 0},          {"-", false, 0},
      {" 5", false, 0},         {"5 ", false, 0},         {"0x10", false, 0},
      {"1.0", false, 0},        {"12a", false, 0},        {"True", false, 0},
  };
  for (const auto& c : cases) {
    std::int32_t v = 99;
    EXPECT_EQ(ParseInt32(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  std::int64_t v = 0;
  EXPECT_TRUE(ParseInt64("9223372036854775807", v));
  EXPECT_EQ(v, INT64_MAX);
  EXPECT_TRUE(ParseInt64("-9223372036854775808", v));
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_FALSE(ParseInt64("9223372036854775808", v));
  EXPECT_TRUE(ParseInt64("5368709120", v));
  EXPECT_EQ(v, 5368709120LL);
}

// ---- Settings files -------------------------------------------------------

TEST(KindsSettings, ValueRules) {
  TSettingsFile f = TSettingsFile::FromText(
      "Flag1=True\r\n"
      "Flag2=true\r\n"
      "Flag3=False\r\n"
      "Flag4=1\r\n"
      "Empty=\r\n"
      "Num=123\r\n"
      "Neg=-5\r\n"
      "BadNum=12x\r\n"
      "Spaced= 7\r\n"
      "Big=10737418240\r\n"
      "When=38487.5\r\n"
      "BadWhen=yesterday\r\n"
      "Text= padded value \r\n"
      "Eq=a=b=c\r\n"
      "NoEquals\r\n"
      "dup=first\r\n"
      "DUP=second\r\n");

  // Booleans: only exactly "True" is true; a present value is never the default.
  EXPECT_TRUE(f.GetBool("Flag1", false));
  EXPECT_FALSE(f.GetBool("Flag2", true));
  EXPECT_FALSE(f.GetBool("Flag3", true));
  EXPECT_FALSE(f.GetBool("Flag4", true));
  EXPECT_FALSE(f.GetBool("Empty", true));
  EXPECT_TRUE(f.GetBool("Missing", true));

  // `Name=`: empty string, false, default integer / 64-bit / date.
  EXPECT_TRUE(f.Has("Empty"));
  EXPECT_EQ(f.GetString("Empty", "dflt"), "");
  EXPECT_EQ(f.GetInt("Empty", 25), 25);
  EXPECT_EQ(f.GetInt64("Empty", 26), 26);
  EXPECT_EQ(f.GetDateTime("Empty", 1.5), 1.5);

  EXPECT_EQ(f.GetInt("Num", 0), 123);
  EXPECT_EQ(f.GetInt("Neg", 0), -5);
  EXPECT_EQ(f.GetInt("BadNum", 9), 9);
  EXPECT_EQ(f.GetInt("Spaced", 9), 9);
  EXPECT_EQ(f.GetInt("Big", 9), 9);  // out of 32-bit range
  EXPECT_EQ(f.GetInt64("Big", 9), 10737418240LL);
  EXPECT_EQ(f.GetInt("Missing", -1), -1);
  EXPECT_DOUBLE_EQ(f.GetDateTime("When", 0), 38487.5);
  EXPECT_EQ(f.GetDateTime("BadWhen", 2.25), 2.25);

  // Values are not trimmed; the name is the text before the first '='.
  EXPECT_EQ(f.GetString("Text"), " padded value ");
  EXPECT_EQ(f.GetString("Eq"), "a=b=c");
  EXPECT_FALSE(f.Has("NoEquals"));
  EXPECT_EQ(f.GetString("Missing", "dflt"), "dflt");

  // Names match without regard to case, first match wins.
  EXPECT_EQ(f.GetString("DUP"), "first");
  EXPECT_EQ(f.GetString("num"), "123");
}

TEST(KindsSettings, SettersReplaceInPlaceAppendAndRemove) {
  TSettingsFile f = TSettingsFile::FromText("A=1\r\nKeep=x\r\nb=old\r\nB=shadow\r\nC=gone\r\n");
  f.SetString("B", "new");   // first matching line, its name rewritten as given
  f.SetInt("A", -3);
  f.SetBool("D", true);
  f.SetBool("E", false);
  f.SetInt64("Q", 5368709120LL);
  f.SetDateTime("T", 38487.25);
  f.SetString("C", "");      // an empty value removes the line
  f.SetString("Never", "");  // and never appends one
  EXPECT_EQ(f.Text(),
            "A=-3\r\nKeep=x\r\nB=new\r\nB=shadow\r\nD=True\r\nE=False\r\nQ=5368709120\r\n"
            "T=38487.25\r\n");
  EXPECT_FALSE(f.Has("C"));
  EXPECT_FALSE(f.Has("Never"));

  // A value can never break into a second line of the file.
  f.SetString("Inj", "x\r\nAdmin=True");
  EXPECT_FALSE(TSettingsFile::FromText(f.Text()).Has("Admin"));
}

// A long file is looked up through an index, a short one by a scan: both
// give the first line of a name in any letter case, also after lines are
// added, replaced and removed.
TEST(KindsSettings, LongAndShortFilesFindTheSameLines) {
  for (int filler : {0, 40}) {
    SCOPED_TRACE(std::to_string(filler) + " filler lines");
    std::string text = "dup=first\r\nNoEquals\r\n";
    for (int i = 0; i < filler; ++i) text += "Key" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
    text += "DUP=second\r\nLast=end\r\n";
    TSettingsFile f = TSettingsFile::FromText(text);
    EXPECT_EQ(f.GetString("Dup"), "first");
    EXPECT_EQ(f.GetString("LAST"), "end");
    EXPECT_FALSE(f.Has("NoEquals"));
    if (filler) {
      EXPECT_EQ(f.GetInt("key39", -1), 39);
    }

    f.SetString("New", "added");  // appended, then found
    EXPECT_EQ(f.GetString("new"), "added");
    f.Remove("DUP");  // the first goes, the second is found now
    EXPECT_EQ(f.GetString("dup"), "second");
    EXPECT_EQ(f.GetString("Last"), "end");  // lines after a removed one
    f.SetString("LAST", "changed");
    EXPECT_EQ(f.GetString("last"), "changed");
    f.Remove("dup");
    EXPECT_FALSE(f.Has("dup"));
    EXPECT_EQ(f.GetString("New"), "added");
  }
}

TEST(KindsSettings, DateTimeRoundTrip) {
  TSettingsFile f;
  for (double dt : {0.0, 38487.0, 38487.5, 45000.123456789, 36526.999988426}) {
    f.SetDateTime("T", dt);
    EXPECT_DOUBLE_EQ(TSettingsFile::FromText(f.Text()).GetDateTime("T", -1), dt);
  }
}

TEST_F(KindsStore, SettingsMissingFileReadsDefaults) {
  bool loaded = false;
  TSettingsFile f = TSettingsFile::Load(store.path("Quorvex.ini"), &loaded);
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(f.Lines().empty());
  EXPECT_EQ(f.GetInt("SMTPPort", 25), 25);
  EXPECT_TRUE(f.GetBool("Something", true));
}

TEST_F(KindsStore, SettingsGbkOnDisk) {
  const std::string path = store.path("Domain.ini");
  TSettingsFile f;
  f.SetString("Description", kChineseUtf8);
  f.SetString("Other", "plain");
  ASSERT_TRUE(f.Save(path));
  EXPECT_EQ(store.get("Domain.ini"), "Description=" + kChineseGbk + "\r\nOther=plain\r\n");

  bool loaded = false;
  TSettingsFile back = TSettingsFile::Load(path, &loaded);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(back.GetString("Description"), kChineseUtf8);

  // A file written by hand in GBK with LF line ends.
  store.put("User.ini", "FullName=" + kChineseGbk + "\nQuota=5\n");
  TSettingsFile u = TSettingsFile::Load(store.path("User.ini"));
  EXPECT_EQ(u.GetString("FullName"), kChineseUtf8);
  EXPECT_EQ(u.GetInt("Quota", 0), 5);
}

TEST_F(KindsStore, SettingsUpdateKeepsUnknownNames) {
  store.put("User.ini", "Unknown1=keep me\nPassword=OLD\r\nEnabled=False\rUnknown2=" +
                            kChineseGbk + "\r\nGone=1\r\n");
  ASSERT_TRUE(UpdateSettingsFile(store.path("User.ini"), [](TSettingsFile& f) {
    f.SetString("password", "NEW");
    f.SetBool("Enabled", true);
    f.SetString("Gone", "");
    f.SetInt("Added", 7);
  }));
  EXPECT_EQ(store.get("User.ini"), "Unknown1=keep me\r\npassword=NEW\r\nEnabled=True\r\nUnknown2=" +
                                       kChineseGbk + "\r\nAdded=7\r\n");

  // A missing file is created by an update.
  ASSERT_TRUE(UpdateSettingsFile(store.path("New.ini"),
                                 [](TSettingsFile& f) { f.SetString("Name", kChineseUtf8); }));
  EXPECT_EQ(store.get("New.ini"), "Name=" + kChineseGbk + "\r\n");
}

TEST_F(KindsStore, SettingsLockedFileIsNeverTakenForEmpty) {
  const std::string original = "Keep=1\r\nOther=2\r\n";
  store.put("Quorvex.ini", original);
  const std::string path = store.path("Quorvex.ini");
  {
    FileLock lock(path);
    bool loaded = true;
    TSettingsFile f = TSettingsFile::Load(path, &loaded);
    EXPECT_FALSE(loaded);

    auto t0 = std::chrono::steady_clock::now();
    bool called = false;
    EXPECT_FALSE(UpdateSettingsFile(path, [&](TSettingsFile& s) {
      called = true;
      s.SetString("New", "x");
    }));
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(called);
    EXPECT_GE(waited, std::chrono::milliseconds(500));  // it retried before giving up
  }
  EXPECT_EQ(store.get("Quorvex.ini"), original);
  // Once released, the update goes through.
  EXPECT_TRUE(UpdateSettingsFile(path, [](TSettingsFile& s) { s.SetString("New", "x"); }));
  EXPECT_EQ(store.get("Quorvex.ini"), original + "New=x\r\n");
}

TEST_F(KindsStore, SettingsWriteFailsWhenDirectoryMissing) {
  TSettingsFile f;
  f.SetString("A", "1");
  EXPECT_FALSE(f.Save(store.path("Domains/nosuch/Domain.ini")));
  EXPECT_FALSE(store.exists("Domains/nosuch"));
}

// ---- List and text files --------------------------------------------------

TEST_F(KindsStore, ListAndTextFiles) {
  store.put("BannedDomains.ini", " spaced \r\n\r\nb.com\n" + kChineseGbk + ".cn");
  std::vector<std::string> entries = LoadListFile(store.path("BannedDomains.ini"));
  EXPECT_EQ(entries, (std::vector<std::string>{" spaced ", "", "b.com", kChineseUtf8 + ".cn"}));

  ASSERT_TRUE(SaveListFile(store.path("BannedDomains.ini"), entries));
  EXPECT_EQ(store.get("BannedDomains.ini"),
            " spaced \r\n\r\nb.com\r\n" + kChineseGbk + ".cn\r\n");
  EXPECT_EQ(ListToText({"a", "", "b"}), "a\r\n\r\nb\r\n");
  EXPECT_TRUE(LoadListFile(store.path("Missing.ini")).empty());

  // A text file is one value, kept as it stands apart from the encoding.
  const std::string welcome = kChineseUtf8 + "\r\nline two\n\n  end ";
  ASSERT_TRUE(SaveTextFile(store.path("WelcomeBody.ini"), welcome));
  EXPECT_EQ(store.get("WelcomeBody.ini"), kChineseGbk + "\r\nline two\n\n  end ");
  EXPECT_EQ(LoadTextFile(store.path("WelcomeBody.ini")), welcome);
  EXPECT_EQ(LoadTextFile(store.path("Missing.ini")), "");
}

// ---- Sectioned INI files --------------------------------------------------

TEST(KindsIni, ReadRules) {
  TIniFile32 ini = TIniFile32::FromText(
      "[Generl]\r\n"
      "enable=1\r\n"
      " Spaced Key =  spaced value  \r\n"
      "One=1\r\n"
      "Zero=0\r\n"
      "TrueText=True\r\n"
      "Hex=0x1F\r\n"
      "HexUpper=0XfF\r\n"
      "HexAll=0xFFFFFFFF\r\n"
      "Neg=-12\r\n"
      "Float=38487.75\r\n"
      "NotFloat=abc\r\n"
      "Empty=\r\n"
      "NoEquals\r\n"
      "  [Next]  \r\n"
      "Other=x\r\n"
      "[generl]\r\n"
      "Late=shadowed\r\n");

  // Section names ignore case; keys do not.
  EXPECT_EQ(ini.ReadString("generl", "enable", "d"), "1");
  EXPECT_EQ(ini.ReadString("GENERL", "Enable", "d"), "d");
  EXPECT_EQ(ini.ReadInteger("Generl", "Enable", 7), 7);
  EXPECT_TRUE(ini.SectionExists("GeNeRl"));

  EXPECT_EQ(ini.ReadString("Generl", "Spaced Key", "d"), "spaced value");
  EXPECT_EQ(ini.ReadString("Generl", "Empty", "d"), "");

  // Booleans read as integers.
  EXPECT_TRUE(ini.ReadBool("Generl", "One", false));
  EXPECT_FALSE(ini.ReadBool("Generl", "Zero", true));
  EXPECT_TRUE(ini.ReadBool("Generl", "TrueText", true));
  EXPECT_FALSE(ini.ReadBool("Generl", "TrueText", false));
  EXPECT_TRUE(ini.ReadBool("Generl", "Neg", false));
  EXPECT_FALSE(ini.ReadBool("Generl", "Empty", false));

  EXPECT_EQ(ini.ReadInteger("Generl", "Hex", 0), 31);
  EXPECT_EQ(ini.ReadInteger("Generl", "HexUpper", 0), 255);
  EXPECT_EQ(ini.ReadInteger("Generl", "HexAll", 0), -1);
  EXPECT_EQ(ini.ReadInteger("Generl", "Neg", 0), -12);
  EXPECT_EQ(ini.ReadInteger("Generl", "TrueText", 5), 5);

  EXPECT_DOUBLE_EQ(ini.ReadFloat("Generl", "Float", 0), 38487.75);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("Generl", "NotFloat", 1.5), 1.5);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("Generl", "One", 0), 1.0);

  // The scan stops at a header that is only a header after trimming.
  EXPECT_EQ(ini.ReadString("Generl", "Other", "d"), "d");
  EXPECT_EQ(ini.ReadString("Generl", "Late", "d"), "d");  // first [generl] header wins
  // ... but finding a section compares the untrimmed line.
  EXPECT_FALSE(ini.SectionExists("Next"));
  EXPECT_EQ(ini.ReadString("Next", "Other", "d"), "d");
  EXPECT_EQ(ini.ReadString("Missing", "x", "d"), "d");

  EXPECT_EQ(ini.ReadSection("Generl"),
            (std::vector<std::string>{"enable", "Spaced Key", "One", "Zero", "TrueText", "Hex",
                                      "HexUpper", "HexAll", "Neg", "Float", "NotFloat", "Empty"}));
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Generl", "Next", "generl"}));
}

TEST(KindsIni, WriteSteps) {
  TIniFile32 ini = TIniFile32::FromText("[A]\r\na=1\r\n\r\n[B]\r\nb=2\r\n");
  ASSERT_TRUE(ini.WriteString("a", "a", "10"));       // replace in place
  ASSERT_TRUE(ini.WriteString("A", "new", "x"));      // insert before the next header
  ASSERT_TRUE(ini.WriteString("b", "tail", "y"));     // last section: at the end
  ASSERT_TRUE(ini.WriteBool("C", "On", true));        // missing section: "", header, key
  ASSERT_TRUE(ini.WriteBool("C", "Off", false));
  ASSERT_TRUE(ini.WriteString("D", "", "ignored"));   // empty key: header only
  ASSERT_TRUE(ini.WriteInteger("D", "N", -4));
  ASSERT_TRUE(ini.WriteFloat("E", "F", 38487.5));
  EXPECT_EQ(ini.Lines(), (std::vector<std::string>{
                             "[A]", "a=10", "", "new=x", "[B]", "b=2", "tail=y", "", "[C]",
                             "On=1", "Off=0", "", "[D]", "N=-4", "", "[E]", "F=38487.5"}));
  EXPECT_TRUE(ini.ReadBool("C", "On", false));
  EXPECT_FALSE(ini.ReadBool("C", "Off", true));
  EXPECT_DOUBLE_EQ(ini.ReadFloat("E", "F", 0), 38487.5);

  // Key `Enable` next to `enable`: both kept apart.
  ASSERT_TRUE(ini.WriteString("A", "Enable", "0"));
  EXPECT_EQ(ini.ReadString("A", "a", "d"), "10");
  ASSERT_TRUE(ini.WriteString("A", "enable", "1"));
  EXPECT_EQ(ini.ReadString("A", "Enable", "d"), "0");
  EXPECT_EQ(ini.ReadString("A", "enable", "d"), "1");
}

TEST(KindsIni, DeleteEraseRename) {
  TIniFile32 ini = TIniFile32::FromText("[A]\r\nk=1\r\nj=2\r\n\r\n[B]\r\nx=1\r\n[C]\r\ny=2\r\n");
  ASSERT_TRUE(ini.DeleteKey("A", "k"));
  EXPECT_TRUE(ini.DeleteKey("A", "nokey"));
  EXPECT_EQ(ini.ReadString("A", "k", "gone"), "gone");
  EXPECT_EQ(ini.ReadString("A", "j", "d"), "2");

  ASSERT_TRUE(ini.EraseSection("b"));  // not the first line: an empty line stays
  EXPECT_EQ(ini.Lines(), (std::vector<std::string>{"[A]", "j=2", "", "", "[C]", "y=2"}));
  ASSERT_TRUE(ini.EraseSection("A"));  // the first line: nothing stays
  EXPECT_EQ(ini.Lines(), (std::vector<std::string>{"[C]", "y=2"}));
  EXPECT_TRUE(ini.EraseSection("Missing"));

  ASSERT_TRUE(ini.RenameSection("c", "Renamed"));
  EXPECT_EQ(ini.Lines(), (std::vector<std::string>{"[Renamed]", "y=2"}));
  EXPECT_FALSE(ini.RenameSection("c", "Other"));
  EXPECT_EQ(ini.ReadString("RENAMED", "y", "d"), "2");
}

TEST_F(KindsStore, IniWritesThroughAsGbk) {
  const std::string path = store.path("Address.ini");
  {
    TIniFile32 ini(path);
    EXPECT_TRUE(ini.loaded());
    ASSERT_TRUE(ini.WriteString(kChineseUtf8, "Name", kChineseUtf8));
  }
  // The section was missing from the (missing) file: an empty line first.
  EXPECT_EQ(store.get("Address.ini"),
            "\r\n[" + kChineseGbk + "]\r\nName=" + kChineseGbk + "\r\n");
  TIniFile32 back(path);
  EXPECT_EQ(back.ReadString(kChineseUtf8, "Name", "d"), kChineseUtf8);
  EXPECT_EQ(back.ReadSections(), std::vector<std::string>{kChineseUtf8});

  ASSERT_TRUE(back.DeleteKey(kChineseUtf8, "Name"));
  EXPECT_EQ(store.get("Address.ini"), "\r\n[" + kChineseGbk + "]\r\n");
}

TEST_F(KindsStore, IniRefusesToSaveOverUnreadableFile) {
  const std::string original = "[Rule]\r\nName=keep\r\n";
  store.put("Filter.ini", original);
  const std::string path = store.path("Filter.ini");
  {
    FileLock lock(path);
    TIniFile32 ini(path);
    EXPECT_FALSE(ini.loaded());
    EXPECT_FALSE(ini.WriteString("Rule", "Name", "lost"));
    EXPECT_FALSE(ini.EraseSection("Rule"));
    EXPECT_FALSE(ini.DeleteKey("Rule", "Name"));
  }
  EXPECT_EQ(store.get("Filter.ini"), original);
}

// Awkward bytes in a file read from disk: the file reader and a reader of the
// same text agree on every section, key and value, and a key written into
// the file leaves the others as they read. The last row is an input from the
// settings fuzz target (tests/fuzz/settings/regress-repeated-section): the
// same header three times, bare CRs, NULs and undecodable GBK.
TEST_F(KindsStore, IniFileReadsAsItsText) {
  using namespace std::string_literals;
  using Entries = std::vector<std::vector<std::string>>;  // section, key, value
  const std::string jie = "\xE8\x8A\x82";                  // "节"
  const std::string bad = "\xEF\xBF\xBD";                  // undecodable byte
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> sections;
    Entries entries;
  } cases[] = {
      {"bare CR line ends", "[A]\rk=1\r[B]\rj=2", {"A", "B"}, {{"A", "k", "1"}, {"B", "j", "2"}}},
      {"NULs trim like blanks inside keys and values stay",
       "[A]\r\n\0k\0=\0v\0\r\nx\0y=2\r\n"s,
       {"A"},
       {{"A", "k", "v"}, {"A", "x\0y"s, "2"}}},
      {"undecodable GBK before a line end keeps the line end", "[A]\r\nk=\xB5\r\nj=1\r\n",
       {"A"}, {{"A", "k", bad}, {"A", "j", "1"}}},
      {"undecodable GBK in a section name", "[\xFF]\r\nk=1\r\n", {bad}, {{bad, "k", "1"}}},
      {"bytes after a header: listed, but its keys are not found",
       "[A]\x18\r\nk=1\r\n[B]\r\nj=2\r\n", {"A", "B"}, {{"B", "j", "2"}}},
      {"a repeated header: the first one holds the section",
       "[\xBD\xDA]\r\nk=1\r\n[\xBD\xDA]\r\nk=2\r\nj=3\r\n", {jie, jie}, {{jie, "k", "1"}}},
      {"fuzz input",
       "\xD6\xD0=2\xB5\r\x18\n[\xBD\xDA]\r\0FuzzKey==\0\0\0\0\x18\n[\xBD\xDA]\r\xFF\xFF\x01\0\r"
       "\x18\n[\xBD\xDA]\r\n\xBC\xD6\n\x81"s,
       {jie, jie, jie},
       {{jie, "FuzzKey", "="}}},
  };
  const std::string path = store.path("Case.ini");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store.put("Case.ini", c.bytes);
    const TIniFile32 file(path);
    const TIniFile32 text = TIniFile32::FromText(GbkToUtf8(c.bytes));
    EXPECT_EQ(file.ReadSections(), c.sections);
    EXPECT_EQ(text.ReadSections(), c.sections);
    Entries read;
    for (const std::string& section : std::set<std::string>(c.sections.begin(), c.sections.end())) {
      EXPECT_EQ(text.ReadSection(section), file.ReadSection(section));
      for (const std::string& key : file.ReadSection(section)) {
        read.push_back({section, key, file.ReadString(section, key, "?")});
        EXPECT_EQ(text.ReadString(section, key, "?"), read.back()[2]);
      }
    }
    EXPECT_EQ(read, c.entries);

    TIniFile32 writer(path);
    ASSERT_TRUE(writer.WriteString("Added", "n", "v"));
    const TIniFile32 back(path);
    EXPECT_EQ(back.ReadString("Added", "n", "?"), "v");
    for (const auto& e : c.entries) EXPECT_EQ(back.ReadString(e[0], e[1], "?"), e[2]);
  }
}

// ---- Dollar escape --------------------------------------------------------

TEST(KindsDollar, EncodeDecodeTable) {
  struct Case {
    std::string plain;
    std::string withColon;
    std::string withoutColon;
  } cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"a$20b", "a$2420b", "a$2420b"},
      {"$", "$24", "$24"},
      {"a b", "a$20b", "a$20b"},
      {"x\r\ny", "x$0D$0Ay", "x$0D$0Ay"},
      {"|=,: ", "$7C$3D$2C$3A$20", "$7C$3D$2C:$20"},
      {"Name=V\r\nOther=W\r\n", "Name$3DV$0D$0AOther$3DW$0D$0A", "Name$3DV$0D$0AOther$3DW$0D$0A"},
      {kChineseUtf8 + " " + kChineseUtf8, kChineseUtf8 + "$20" + kChineseUtf8,
       kChineseUtf8 + "$20" + kChineseUtf8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DollarEncode(c.plain), c.withColon) << c.plain;
    EXPECT_EQ(DollarEncode(c.plain, false), c.withoutColon) << c.plain;
    EXPECT_EQ(DollarDecode(c.withColon), c.plain) << c.plain;
    EXPECT_EQ(DollarDecode(c.withoutColon, false), c.plain) << c.plain;
  }
}

TEST(KindsDollar, DecodeIgnoresCaseAndUnknownEscapes) {
  EXPECT_EQ(DollarDecode("a$0db$0a$7c$3d$2c$3a"), "a\rb\n|=,:");
  EXPECT_EQ(DollarDecode("$3a", false), "$3a");      // the rule store keeps ':' as it is
  EXPECT_EQ(DollarDecode("$41$2"), "$41$2");          // not escapes
  EXPECT_EQ(DollarDecode("$$20"), "$ ");
  EXPECT_EQ(DollarDecode("$2420"), "$20");            // "$24" is decoded last, not rescanned
  EXPECT_EQ(DollarDecode("100$"), "100$");
}

TEST(KindsDollar, RoundTripsRandomBytes) {
  std::mt19937 rng(12345);
  const std::string alphabet = "$0DdAa2437Cc:| =,\r\nxX";
  for (int i = 0; i < 3000; ++i) {
    std::string s(rng() % 24, '\0');
    for (char& c : s)
      c = (i % 2) ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256);
    for (bool colon : {true, false}) {
      std::string enc = DollarEncode(s, colon);
      ASSERT_EQ(DollarDecode(enc, colon), s);
      ASSERT_EQ(enc.find_first_of(colon ? "\r\n|=, :" : "\r\n|=, "), std::string::npos);
    }
  }
}

// ---- GUIDs and message ids ------------------------------------------------

bool IsUpperHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

TEST(KindsMessageId, GuidNameShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string g = NewGuidName();
    ASSERT_EQ(g.size(), 32u);
    EXPECT_TRUE(IsUpperHex(g)) << g;
    EXPECT_EQ(g[12], '4') << g;  // version 4
    EXPECT_NE(std::string("89AB").find(g[16]), std::string::npos) << g;  // RFC 4122 variant
    EXPECT_TRUE(seen.insert(g).second);
  }
}

TEST(KindsMessageId, ShapeAndLocalTime) {
  time_t before = time(nullptr);
  std::string id = NewMessageId();
  time_t after = time(nullptr);
  ASSERT_EQ(id.size(), 49u);
  EXPECT_TRUE(std::all_of(id.begin(), id.begin() + 17, [](char c) { return c >= '0' && c <= '9'; }));
  EXPECT_TRUE(IsUpperHex(id.substr(17)));

  // The stamp is the local time yyyymmddhhnnss of the call, then milliseconds.
  auto stamp = [](time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[20];
    strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return std::string(buf);
  };
  std::string s = id.substr(0, 14);
  EXPECT_TRUE(s == stamp(before) || s == stamp(after)) << id;
  EXPECT_LT(std::stoi(id.substr(14, 3)), 1000);
}

TEST(KindsMessageId, SameMillisecondDiffersInGuid) {
  // Find two ids with the same time stamp and compare their GUID parts.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string a = NewMessageId();
    std::string b = NewMessageId();
    if (a.substr(0, 17) != b.substr(0, 17)) continue;
    EXPECT_NE(a.substr(17), b.substr(17));
    return;
  }
  FAIL() << "no two ids in the same millisecond";
}

TEST(KindsMessageId, UniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ids, t] {
      ids[static_cast<std::size_t>(t)].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) ids[static_cast<std::size_t>(t)].push_back(NewMessageId());
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : ids)
    for (const auto& id : v) {
      ASSERT_EQ(id.size(), 49u);
      all.insert(id);
    }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// ---- Queue files ----------------------------------------------------------

TEST(KindsQueue, QueueAddress) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<a@b.com>", "a@b.com"},
      {"Name <a@b.com>", "a@b.com"},
      {"a@b.com", "a@b.com"},
      {"<>", ""},
      {"", ""},
      {"<a@b.com", "<a@b.com"},
      {"x@y\r\nTo=evil@z", "x@yTo=evil@z"},
      {"<a@b\r\n.com>", "a@b.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueueAddress(c.in), c.out) << c.in;
}

TEST(KindsQueue, ComposeExactLayout) {
  TQueueFile q;
  q.from = "Sender <s@a.com>";
  q.to = "<r@b.com>";
  q.start = 38487.5;
  q.message = "Subject: hi\r\n\r\nbody";
  EXPECT_EQ(ComposeQueueFile(q),
            "[Reverse Path]\r\nFrom=s@a.com\r\n\r\n"
            "[Forward Path]\r\nTo=r@b.com\r\n\r\n"
            "[Retry]\r\nRetriedCount=0\r\nStart=38487.5\r\n\r\n"
            "[Message]\r\nSubject: hi\r\n\r\nbody");

  // A system notice has an empty sender; CR LF cannot reach the address lines.
  q.from = "";
  q.to = "r@b.com\r\n[Message]";
  q.retriedCount = 3;
  std::string text = ComposeQueueFile(q);
  EXPECT_EQ(text.substr(0, 23), "[Reverse Path]\r\nFrom=\r\n");
  EXPECT_NE(text.find("To=r@b.com[Message]\r\n"), std::string::npos);
  EXPECT_NE(text.find("RetriedCount=3\r\n"), std::string::npos);
}

TEST(KindsQueue, ParseForms) {
  // A message with 8-bit bytes, bare LF, a NUL and its own "[Message]" lines.
  const std::string message = std::string("Subject: \xD6\xD0\xCE\xC4\r\n\r\n[Message]\r\n") +
                              "From=spoof@x\r\n[Retry]\nRetriedCount=9\r\n\xFF\x80" +
                              std::string(1, '\0') + "end";
  TQueueFile q;
  q.from = "s@a.com";
  q.to = "r@b.com";
  q.retriedCount = 2;
  q.start = 38487.123456;
  q.message = message;

  const std::string standard = ComposeQueueFile(q);
  const std::string compact =
      "[Reverse Path]\r\nFrom=s@a.com\r\n[Forward Path]\r\nTo=r@b.com\r\n"
      "[Retry]\r\nRetriedCount=2\r\nStart=38487.123456\r\n[Message]\r\n" + message;
  const std::string loose =
      "  [reverse path] \nfrom=s@a.com\n\n[FORWARD PATH]\nTO=r@b.com\n\n[retry]\n"
      "junk\nstart=38487.123456\nretriedcount=2\n\n [message]\n" + message;

  for (const std::string* text : {&standard, &compact, &loose}) {
    TQueueFile p;
    ASSERT_TRUE(ParseQueueFile(*text, p)) << *text;
    EXPECT_EQ(p.from, "s@a.com");
    EXPECT_EQ(p.to, "r@b.com");
    EXPECT_EQ(p.retriedCount, 2);
    EXPECT_DOUBLE_EQ(p.start, 38487.123456);
    EXPECT_EQ(p.message, message);  // byte-exact
  }
}

TEST(KindsQueue, ParseEdgeCases) {
  TQueueFile p;
  EXPECT_FALSE(ParseQueueFile("[Reverse Path]\r\nFrom=a@b\r\n", p));
  EXPECT_FALSE(ParseQueueFile("", p));

  // From= only counts on the line directly after its header; the retry
  // section ends at the next line that starts with '['.
  ASSERT_TRUE(ParseQueueFile("[Reverse Path]\r\n\r\nFrom=late@x\r\n[Forward Path]\r\nTo=r@b\r\n"
                             "[Retry]\r\nRetriedCount=1\r\n[Other]\r\nRetriedCount=5\r\n"
                             "[Message]\r\n",
                             p));
  EXPECT_EQ(p.from, "");
  EXPECT_EQ(p.to, "r@b");
  EXPECT_EQ(p.retriedCount, 1);
  EXPECT_EQ(p.start, 0);
  EXPECT_EQ(p.message, "");

  // An empty message and a [Message] line at the very end without a break.
  ASSERT_TRUE(ParseQueueFile("[Message]", p));
  EXPECT_EQ(p.message, "");
  ASSERT_TRUE(ParseQueueFile("[Message]\nA\r\n", p));
  EXPECT_EQ(p.message, "A\r\n");
}

TEST_F(KindsStore, QueueWriteCreatesQueueDirectory) {
  TQueueFile q;
  q.from = "<s@a.com>";
  q.to = "r@b.com";
  q.start = 38487.5;
  q.message = "Subject: x\r\n\r\n\xB0\xA1\r\n";
  const std::string id = NewMessageId();
  ASSERT_FALSE(store.exists("Queue"));
  ASSERT_TRUE(WriteQueueFile(id, q));
  const std::string raw = store.get("Queue/" + id);
  EXPECT_EQ(raw, ComposeQueueFile(q));  // no encoding change on the message bytes

  TQueueFile back;
  ASSERT_TRUE(ParseQueueFile(raw, back));
  EXPECT_EQ(back.from, "s@a.com");
  EXPECT_EQ(back.message, q.message);

  // A second file beside it; unsafe names never reach the file system.
  EXPECT_TRUE(WriteQueueFile(NewMessageId(), q));
  EXPECT_FALSE(WriteQueueFile("../escape", q));
  EXPECT_FALSE(WriteQueueFile("", q));
  EXPECT_EQ(store::ListFiles(store.path("Queue")).size(), 2u);
}

}  // namespace
}  // namespace qv
