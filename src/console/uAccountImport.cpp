/*
 * Collects account candidates from the passwd file, a comma-separated text file or an old 4.x
 * account tree. It then creates accounts in a domain and copies old mail into them. Each reader
 * returns TImportCandidate records. CreateImportedAccount turns one record into a new account
 * directory with a User.ini and can hand back that directory for CopyOldMailFolder to fill. Reads
 * inside the old tree go through directory descriptors opened with O_NOFOLLOW, and names there are
 * matched without regard to case, so links are skipped rather than followed.
 */
#include "console/uAccountImport.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>

#include "automation/Errors.h"
#include "store/uDateTime.h"
#include "store/uEncoding.h"
#include "store/uFunction.h"
#include "store/uPassword.h"
#include "store/uSettings.h"
#include "store/uStore.h"
#include "store/uText.h"

namespace qv::console {

namespace {

// ---- descriptors that never follow a link ------------------------------------------

class TFd {
 public:
  // Owns one descriptor and closes it on destruction; a moved-from TFd holds -1 and closes
  // nothing.
  explicit TFd(int fd = -1) : fd_(fd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  TFd(TFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~TFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

TFd OpenDirAt(int dirFd, const std::string& name) {
  // O_NOFOLLOW and O_DIRECTORY make the open fail on a link or a non-directory, so callers skip
  // both by testing ok().
  return TFd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in a directory (without "." and ".."), read through a duplicate
// of the descriptor.
std::vector<std::string> NamesIn(int dirFd) {
  std::vector<std::string> names;
  // A fresh descriptor for "." is needed because fdopendir takes over the descriptor it receives
  // and closedir closes it. This way the caller's descriptor stays open and every listing starts
  // at the first entry. Any failure yields an empty list.
  const int dup = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return names;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// The entry of a directory whose name matches without regard to case (an
// exact match first); empty when there is none.
std::string FindNoCase(int dirFd, const std::string& name) {
  std::string found;
  for (const std::string& n : NamesIn(dirFd)) {
    // An exact name is returned at once; otherwise the first caseless match in listing order is
    // kept.
    if (n == name) return n;
    if (found.empty() && SameText(n, name)) found = n;
  }
  return found;
}

// The bytes of a regular file opened without following a link; nullopt for
// anything else.
std::optional<std::string> ReadRegularAt(int dirFd, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting on a FIFO before fstat can reject it, and O_NOFOLLOW
  // refuses a link outright.
  TFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried; any other read error discards the whole file.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

bool IsRealDirectory(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a link to a directory gives false.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

[[noreturn]] void FailCreate(const std::string& path) {
  const int err = errno;
  throw EQuorvexError("无法建立 " + path + ": " + std::strerror(err));
}

}  // namespace

// ---- local users -------------------------------------------------------------------------

TUidRange ReadUidRange(const std::string& loginDefsPath) {
  // Starts from TUidRange's defaults and keeps them when the file can't be opened.
  TUidRange range;
  std::FILE* f = std::fopen(loginDefsPath.c_str(), "re");
  if (!f) return range;
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    std::string_view s = TrimView(line);
    if (s.empty() || s.front() == '#') continue;
    // A line is a key, blanks, then a whole unsigned decimal, so "UID_MIN 1000" sets min to 1000.
    // A value followed by more text is skipped, and a later line for the same key wins.
    const std::size_t sp = s.find_first_of(" \t");
    if (sp == std::string_view::npos) continue;
    const std::string_view key = s.substr(0, sp);
    const std::string_view value = TrimView(s.substr(sp));
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || end != value.data() + value.size()) continue;
    if (key == "UID_MIN") range.min = v;
    if (key == "UID_MAX") range.max = v;
  }
  std::fclose(f);
  return range;
}

std::vector<TImportCandidate> ReadLocalAccounts(const std::string& passwdPath, const TUidRange& range) {
  std::vector<TImportCandidate> out;
  std::FILE* f = std::fopen(passwdPath.c_str(), "re");
  if (!f) return out;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  for (;;) {
    const int rc = ::fgetpwent_r(f, &pw, buf.data(), buf.size(), &result);
    // A buffer that is too small is doubled and the call retried, up to 1 MiB. From 16 KiB that
    // allows six doublings; after that, ERANGE ends the loop like any other error.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !result) break;
    // The UID range includes both ends; empty names and "nobody" are left out.
    if (pw.pw_uid < range.min || pw.pw_uid > range.max) continue;
    const std::string name = pw.pw_name ? pw.pw_name : "";
    if (name.empty() || name == "nobody") continue;
    std::string gecos = pw.pw_gecos ? pw.pw_gecos : "";
    // Only the first part of the GECOS field is kept, so "A B,Room 1" gives the full name "A B".
    if (const std::size_t comma = gecos.find(','); comma != std::string::npos) gecos.resize(comma);
    out.push_back({AnyToUtf8(name), AnyToUtf8(gecos), {}, {}, {}});
  }
  std::fclose(f);
  return out;
}

// ---- text file ---------------------------------------------------------------------------

TTextLoad ParseAccountText(const std::string& text) {
  TTextLoad load;
  int number = 0;
  for (const std::string& line : SplitLines(text)) {
    ++number;
    const std::size_t comma = line.find(',');
    std::string name = comma == std::string::npos ? std::string() : Trim(std::string_view(line).substr(0, comma));
    // A line with no comma, or whose name fails IsSafeName, is added to errors with its line
    // number and skipped.
    if (comma == std::string::npos || !IsSafeName(name)) {
      load.errors += "第 " + std::to_string(number) + " 行用户名无效: " + line + "\r\n";
      continue;
    }
    // The rest splits the same way: full name, then password and quota.
    auto cut = [](std::string_view s, std::string& head) -> std::string {
      const std::size_t c = s.find(',');
      if (c == std::string_view::npos) {
        head = Trim(s);
        return {};
      }
      head = Trim(s.substr(0, c));
      return Trim(s.substr(c + 1));
    };
    TImportCandidate c;
    c.userName = name;
    const std::string rest = Trim(std::string_view(line).substr(comma + 1));
    // cut puts the trimmed text before the first comma into head and returns the trimmed rest, or
    // an empty string when there is no comma. For "bob, Bob Smith, pw, 100" this gives fullName
    // "Bob Smith", password "pw" and quota "100". The quota keeps any further commas, and missing
    // fields stay empty.
    const std::string remainder = cut(rest, c.fullName);
    const std::string quota = cut(remainder, c.password);
    c.quota = Trim(quota);
    load.items.push_back(std::move(c));
  }
  return load;
}

// ---- 4.x account tree --------------------------------------------------------------------

std::string Find4xBase(const std::string& chosenDir) {
  const std::string user = chosenDir + "/User";
  // Prefers a "User" subfolder with exactly that name, then one in another letter case, and
  // otherwise uses the chosen folder itself as the base.
  if (IsRealDirectory(user)) return user;
  TFd dir(::open(chosenDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.ok()) {
    const std::string n = FindNoCase(dir.get(), "User");
    if (!n.empty() && IsRealDirectory(chosenDir + "/" + n)) return chosenDir + "/" + n;
  }
  return chosenDir;
}

std::vector<TImportCandidate> Read4xAccounts(const std::string& base) {
  std::vector<TImportCandidate> out;
  TFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return out;
  std::vector<std::string> names = NamesIn(dir.get());
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    TFd account = OpenDirAt(dir.get(), n);
    if (!account.ok()) continue;  // not a directory, or a link
    TImportCandidate c;
    c.userName = AnyToUtf8(n);
    c.source = base + "/" + n;
    const std::string infoName = FindNoCase(account.get(), "UserInfo.ini");
    // An account with no readable UserInfo.ini is still listed, with an empty full name and
    // password.
    if (!infoName.empty())
      if (auto data = ReadRegularAt(account.get(), infoName)) {
        const TSettingsFile info = TSettingsFile::FromText(AnyToUtf8(*data));
        c.fullName = info.GetString("FullName");
        std::string digest = info.GetString("Password");
        // Only ASCII letters of the digest are upper-cased, so "ab12" becomes "AB12".
        for (char& ch : digest)
          if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        c.password = digest;
      }
    out.push_back(std::move(c));
  }
  return out;
}

// ---- writing -------------------------------------------------------------------------------

std::optional<std::string> ImportName(const std::string& userName) {
  // Accepts 1 to 128 characters that pass both name checks and have no surrounding blanks or
  // leading dot. Returns the ASCII lower-case form, so "Bob" gives "bob" while ".bob" or " bob" is
  // refused.
  if (userName.empty() || userName.size() > 128) return std::nullopt;
  if (!IsSafeName(userName) || !store::IsSafePathName(userName)) return std::nullopt;
  // Leading or trailing blanks and dots make names that look alike.
  if (Trim(userName) != userName || userName.front() == '.') return std::nullopt;
  return LowerAscii(userName);
}

std::int64_t CandidateQuota(const std::string& candidateQuota, std::int64_t fieldQuota) {
  std::int64_t v = 0;
  // A parsed quota wins over the field's value, and any negative number becomes -1. So "200" gives
  // 200, "-5" gives -1, and empty or unparsable text gives fieldQuota.
  if (!candidateQuota.empty() && ParseInt64(candidateQuota, v)) return v < 0 ? -1 : v;
  return fieldQuota;
}

std::string ImportUserIni(const std::string& digest, const std::string& fullName, std::int64_t quotaMB,
                          double createdDate) {
  // NoBreaks keeps the full name on its own line so it cannot add keys; a negative quota is
  // written as -1.
  const std::vector<std::string> lines = {
      "Password=" + digest,
      "FullName=" + NoBreaks(fullName),
      "Enabled=True",
      "CreatedDate=" + DateTimeToText(createdDate),
      "LastAccessDate=0",
      "LoginTimes=0",
      "AutoDeleteMail=True",
      "AutoDeleteMailDays=0",
      "Hide=True",
      "AllowAutoForward=False",
      "RetainLocalCopy=True",
      "AllowAutoReply=False",
      "AllowAutoRun=False",
      "SendRunResponse=False",
      "AddSenderToList=False",
      "RemoveSenderFromList=False",
      "MailboxQuota=" + std::to_string(quotaMB < 0 ? -1 : quotaMB),
      "MailNumQuota=-1",
      "AllowPOP3=True",
      "AllowSMTP=True",
      "AllowWeb=True",
      "AllowSend=True",
      "AllowOutPOP3=True",
      "Birth=0",
      "AllowSignature=False",
      "DisplayLinesPerPage=20",
      "WhenQuotaOut=3",
      "QuotaWarning=100",
      "ClearTrashWhenLogout=False",
      "SaveSentMessage=True",
      "ShowBanFunc=False",
  };
  return JoinLinesCRLF(lines);
}

TImportOutcome CreateImportedAccount(const std::string& domain, const std::string& userName,
                                     const std::string& digest, const std::string& fullName, std::int64_t quotaMB,
                                     std::string* accountDir) {
  // The domain is checked before it becomes part of a path, and an unsafe or a missing domain
  // gives the same error.
  if (!store::IsSafePathName(domain)) throw EQuorvexError("域 [" + domain + "] 不存在!");
  const std::optional<std::string> name = ImportName(userName);
  if (!name) return TImportOutcome::Refused;
  const std::string domainDir = store::Path({"Domains", domain});
  if (!store::DirectoryExists(domainDir)) throw EQuorvexError("域 [" + domain + "] 不存在!");
  // Any letter case: Resolve finds an entry of another case.
  if (store::DirectoryExists(store::Resolve(domainDir, {"Users", *name})) ||
      store::FileExists(store::Resolve(domainDir, {"Aliases", *name})) ||
      store::DirectoryExists(store::Resolve(domainDir, {"Maillists", *name})))
    return TImportOutcome::Exists;
  const std::string usersDir = store::Resolve(domainDir, {"Users"});
  if (!store::ForceDirectories(usersDir)) FailCreate(usersDir);
  const std::string dir = usersDir + "/" + *name;
  // If creation fails because the directory exists (EEXIST, or the directory is found afterwards),
  // the result is Exists rather than an error.
  if (!store::CreateDirectoryExclusive(dir)) {
    if (errno == EEXIST || store::DirectoryExists(dir)) return TImportOutcome::Exists;
    FailCreate(dir);
  }
  for (const char* sub : {"Mail", "Mail/Inbox", "Mail/Sent", "Mail/Trash", "Mail/Draft"}) {
    const std::string p = dir + "/" + sub;
    if (!store::ForceDirectories(p)) FailCreate(p);
  }
  const std::string ini = dir + "/User.ini";
  store::WriteOptions opt;
  opt.exclusive = true;
  if (!store::WriteFile(ini, Utf8ToGbk(ImportUserIni(digest, fullName, quotaMB, Now())), opt)) FailCreate(ini);
  // accountDir is optional and is set only when the account was created.
  if (accountDir) *accountDir = dir;
  return TImportOutcome::Created;
}

int CopyOldMailFolder(const std::string& oldAccountDir, const std::string& fromFolder, const std::string& toDir,
                      const std::function<void(const std::string&)>& progress) {
  // The old account directory itself was listed as a real directory; below
  // it nothing is followed.
  TFd account(::open(oldAccountDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Every step down to the folder uses a caseless name and a no-follow open; any step that fails
  // returns 0 copies.
  if (!account.ok()) return 0;
  const std::string mailName = FindNoCase(account.get(), "Mail");
  if (mailName.empty()) return 0;
  TFd mail = OpenDirAt(account.get(), mailName);
  if (!mail.ok()) return 0;
  const std::string folderName = FindNoCase(mail.get(), fromFolder);
  if (folderName.empty()) return 0;
  TFd folder = OpenDirAt(mail.get(), folderName);
  if (!folder.ok()) return 0;
  std::vector<std::string> names = NamesIn(folder.get());
  std::sort(names.begin(), names.end());
  int copied = 0;
  for (const std::string& n : names) {
    // progress is called for every entry before it is read, including entries skipped below.
    if (progress) progress(AnyToUtf8(n));
    const std::optional<std::string> data = ReadRegularAt(folder.get(), n);
    if (!data) continue;  // not a regular file (a link, a directory, a device)
    const std::string target = toDir + "/" + AnyToUtf8(n);
    if (store::WriteFile(target, *data)) ++copied;
  }
  return copied;
}

}  // namespace qv::console
