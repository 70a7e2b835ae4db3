// The account import of the console, without its window: the three sources
// of candidates (this machine's local users, a text file, the account tree of
// the older 4.x release) and the writing of account directories.
//
// The import writes account directories itself (it does not go through the
// Users collection): Domains/<domain>/Users/<name> with Mail and its four
// folders, and a User.ini of fixed lines. Every name is checked before it
// becomes a directory: it must pass the safe-name test and the path guard, it
// is lower-cased, and an account, alias or list of that name in any letter
// case makes it "existing". The account directory is claimed with an
// exclusive mkdir, so an existing account is never touched.
//
// Copying from an older tree follows no symbolic links: every directory on
// the way is opened with O_NOFOLLOW and only regular files are copied (the
// console may run as root, and a link in a foreign tree must never copy a
// file of this host into a mailbox).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::console {

struct TImportCandidate {
  std::string userName;
  std::string fullName;
  std::string password;  // a plain password; for 4.x accounts the stored digest
  std::string quota;     // megabytes as given, empty when not given
  std::string source;    // 4.x: the old account directory
};

// ---- local users ------------------------------------------------------------

struct TUidRange {
  std::uint32_t min = 1000;
  std::uint32_t max = 60000;
};
// UID_MIN and UID_MAX of a login.defs file; the defaults for absent keys or
// an unreadable file.
TUidRange ReadUidRange(const std::string& loginDefsPath);

// The local users of a passwd file (read with fgetpwent_r from that file
// only, never through NSS): uids inside `range`, without "nobody"; the full
// name is the GECOS field up to its first comma. No password is read.
std::vector<TImportCandidate> ReadLocalAccounts(const std::string& passwdPath, const TUidRange& range);

// ---- text file ---------------------------------------------------------------

struct TTextLoad {
  std::vector<TImportCandidate> items;
  std::string errors;  // "第 %d 行用户名无效: %s" CR LF per refused line
};
// One account a line: <用户名>,<全名>,<密码>,<空间限额> (all but the name may be
// left out). `text` is UTF-8.
TTextLoad ParseAccountText(const std::string& text);

// ---- 4.x account tree --------------------------------------------------------

// The base of an older tree: its User subdirectory when it has one, else
// the directory itself.
std::string Find4xBase(const std::string& chosenDir);
// One candidate per real subdirectory of the base (links are skipped), from
// its UserInfo.ini (FullName, Password upper-cased; read only when it is a
// regular file).
std::vector<TImportCandidate> Read4xAccounts(const std::string& base);

// ---- writing -------------------------------------------------------------------

// The name an account gets (lower-cased), or nullopt when the name may not
// become an account directory.
std::optional<std::string> ImportName(const std::string& userName);

// The quota of a candidate in megabytes: its own when it is a whole number,
// else `fieldQuota`.
std::int64_t CandidateQuota(const std::string& candidateQuota, std::int64_t fieldQuota);

// The fixed lines of an imported account's User.ini, each ended by CR LF (UTF-8).
std::string ImportUserIni(const std::string& digest, const std::string& fullName, std::int64_t quotaMB,
                          double createdDate);

enum class TImportOutcome { Created, Exists, Refused };

// Creates Domains/<domain>/Users/<name> (the name from ImportName) with its
// folders and User.ini. Exists: an account, alias or list of that name is
// there (nothing touched). Refused: the name fails ImportName. A directory or
// file that cannot be made throws EQuorvexError with the system's text.
// `accountDir` receives the new directory on Created.
TImportOutcome CreateImportedAccount(const std::string& domain, const std::string& userName,
                                     const std::string& digest, const std::string& fullName, std::int64_t quotaMB,
                                     std::string* accountDir = nullptr);

// Copies the regular files of <oldAccountDir>/Mail/<fromFolder> (names
// matched without regard to case) into `toDir`, overwriting files of the
// same name; directories and files on the way are opened without following
// links, and anything that is not a regular file is skipped. `progress` is
// called with each file name before it is copied. A failed copy is skipped.
// Returns the number of files copied.
int CopyOldMailFolder(const std::string& oldAccountDir, const std::string& fromFolder, const std::string& toDir,
                      const std::function<void(const std::string&)>& progress = {});

}  // namespace qv::console
