/*
 * Implements the account storage objects with descriptor-relative Linux calls. Each path is split
 * into components, each component is resolved without regard to ASCII case by ResolveAt, and each
 * one is opened in turn with O_NOFOLLOW by OpenChain, so a symbolic link on the way makes the
 * location not exist. TNSLocation carries the root and the resolved components. Folder and file
 * objects keep one and re-resolve it for each attribute, date, size, read or change, so a folder
 * removed or renamed elsewhere shows up as a not-found error. TNSFolders and TNSFiles hold a
 * sorted snapshot of names and make a fresh, re-checked object for each item.
 */
#include "web/ucNetStorage.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "automation/Registry.h"
#include "automation/WebHost.h"
#include "store/uStore.h"
#include "store/uTextCache.h"

namespace qv {

namespace {

// Texts thrown as EQuorvexError; the refusal texts are passed into the shared helpers, so one
// helper can fail with the folder or the file wording.
const char kFolderDotDot[] = "文件夹路径不能含\"..\"";
const char kFileDotDot[] = "文件路径不能含\"..\"";
const char kNoFolder[] = "文件夹不存在";
const char kNoFile[] = "文件不存在";
const char kFolderExists[] = "文件夹已存在";

// Attribute bits built by AttributesOf and read by SetReadOnly, which looks only at kAttrReadOnly.
constexpr std::int32_t kAttrReadOnly = 0x01;
constexpr std::int32_t kAttrHidden = 0x02;
constexpr std::int32_t kAttrDirectory = 0x10;
constexpr std::int32_t kAttrArchive = 0x20;

// A file descriptor closed at scope end.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : fd_(fd) {}
  // The source is left at -1 so its destructor closes nothing.
  TFd(TFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // Swapping hands the old descriptor to the source, which closes it when it dies; in OpenChain
  // the temporary on the right is destroyed after the assignment, so the parent descriptor is
  // closed only after openat has used it.
  TFd& operator=(TFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership without closing; ListAt uses this once fdopendir has taken the descriptor,
  // so it is not closed twice.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// True when the text holds ".." as a component or right after a separator.
bool HasDotDot(std::string_view p) {
  // A leading ".." is caught here because the loop below only looks after a separator.
  if (p == ".." || p.starts_with("../") || p.starts_with("..\\")) return true;
  for (std::size_t i = 0; i < p.size(); ++i) {
    // Compares the two bytes after each separator, so "docs/../x" and "docs\..\x" are caught, and
    // so is "a/..b"; "a..b" is not. At the last byte, i + 1 equals the size and the comparison is
    // against an empty tail, which is allowed.
    if ((p[i] == '/' || p[i] == '\\') && p.compare(i + 1, 2, "..") == 0) return true;
  }
  return false;
}

// The components of a "/" (or "\") path; empty components are dropped.
std::vector<std::string> SplitPath(std::string_view p) {
  // "/docs//2005/" gives {"docs", "2005"}; "/" and "" give no components, which callers take as
  // the storage root.
  std::vector<std::string> out;
  std::string cur;
  for (char c : p) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Holds for an empty list, so the root passes.
bool AllSafe(const std::vector<std::string>& parts) {
  return std::all_of(parts.begin(), parts.end(),
                     [](const std::string& s) { return store::IsSafePathName(s); });
}

// The entry `name` of an open directory, exact match first, else the first
// (in sorted order) that matches without regard to ASCII case; empty when none.
std::string ResolveAt(int dirFd, const std::string& name) {
  struct stat st;
  // An exact name is returned whatever kind of entry it is, a link included; callers refuse links
  // later with O_NOFOLLOW opens or lstat-style checks.
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
  // fdopendir takes over the descriptor it is given and closedir closes it, so a second descriptor
  // for the same directory is opened and the caller's dirFd stays usable.
  int dup = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return {};
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return {};
  }
  std::string best;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // Keeps the byte-wise smallest case-insensitive match, so with "Docs" and "DOCS" present a
    // request for "docs" gets "DOCS" on every call, whatever order readdir returns.
    if (store::SameText(n, name) && (best.empty() || n < best)) best = n;
  }
  ::closedir(d);
  return best;
}

TFd OpenRoot(const std::string& root) {
  // O_NOFOLLOW covers only the last component of the root path.
  return TFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Opens the directory root/parts[0..count) following no symbolic link; the
// names in `parts` are replaced by the names found on disk. Invalid when any
// step is missing or is not a real directory.
TFd OpenChain(const std::string& root, std::vector<std::string>& parts, std::size_t count) {
  TFd fd = OpenRoot(root);
  // With count 0 the root descriptor itself is returned; an invalid root also ends the loop at
  // once.
  for (std::size_t i = 0; fd && i < count; ++i) {
    std::string actual = ResolveAt(fd.get(), parts[i]);
    if (actual.empty()) return TFd();
    // Callers that must keep their location unchanged pass a copy, since the names here are
    // rewritten to the ones found on disk.
    parts[i] = actual;
    // O_DIRECTORY with O_NOFOLLOW makes the open fail on a link or a regular file, which leaves fd
    // invalid and ends the loop.
    fd = TFd(::openat(fd.get(), actual.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return fd;
}

// The parent directory of the location and the actual last name; for the root
// the parent is invalid.
struct TParentAndName {
  TFd parent;
  std::string name;
};

TParentAndName OpenParent(TNSLocation& where) {
  TParentAndName r;
  // The root has no parent: parent stays invalid and name empty.
  if (where.parts.empty()) return r;
  r.parent = OpenChain(where.root, where.parts, where.parts.size() - 1);
  if (!r.parent) return r;
  // When the last name is not found the name stays empty and parts.back() keeps the text given.
  r.name = ResolveAt(r.parent.get(), where.parts.back());
  if (!r.name.empty()) where.parts.back() = r.name;
  return r;
}

// lstat of the location; false when it does not exist (or a step is a link).
bool StatLocation(TNSLocation where, struct stat& st) {
  if (where.parts.empty()) {
    TFd fd = OpenRoot(where.root);
    // The root is opened with O_NOFOLLOW and checked through fstat on the open descriptor.
    return fd && ::fstat(fd.get(), &st) == 0;
  }
  TParentAndName p = OpenParent(where);
  if (!p.parent || p.name.empty()) return false;
  return ::fstatat(p.parent.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool IsDirectoryAt(const TNSLocation& where) {
  struct stat st;
  return StatLocation(where, st) && S_ISDIR(st.st_mode);
}

bool IsFileAt(const TNSLocation& where) {
  struct stat st;
  return StatLocation(where, st) && S_ISREG(st.st_mode);
}

std::int32_t AttributesOf(const struct stat& st, const std::string& name) {
  std::int32_t a = 0;
  // Example: a regular file with mode 0444 named ".notes" gives 0x01 | 0x02 | 0x20 = 0x23; a
  // directory with mode 0755 named "docs" gives 0x10.
  if (!(st.st_mode & S_IWUSR)) a |= kAttrReadOnly;
  if (!name.empty() && name[0] == '.') a |= kAttrHidden;
  if (S_ISDIR(st.st_mode)) a |= kAttrDirectory;
  if (S_ISREG(st.st_mode)) a |= kAttrArchive;
  return a;
}

void SetReadOnly(TNSLocation where, std::int32_t value, const char* missing) {
  struct stat st;
  if (!StatLocation(where, st)) throw EQuorvexError(missing);
  // Keeps the permission and special bits. Setting read-only clears all three write bits (0664
  // becomes 0444); clearing it adds only the owner's (0444 becomes 0644).
  mode_t mode = st.st_mode & 07777;
  if (value & kAttrReadOnly)
    mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  else
    mode |= S_IWUSR;
  int rc;
  // The location is resolved again for the change, so a failure to reopen it reports the missing
  // text with the system error.
  if (where.parts.empty()) {
    TFd fd = OpenRoot(where.root);
    rc = fd ? ::fchmod(fd.get(), mode) : -1;
  } else {
    TParentAndName p = OpenParent(where);
    // fchmodat does not follow the link: lstat above saw no link here.
    rc = p.parent ? ::fchmodat(p.parent.get(), p.name.c_str(), mode, 0) : -1;
  }
  if (rc != 0) throw EQuorvexError(std::string(missing) + ": " + std::strerror(errno));
}

TDate TimeOf(const TNSLocation& where, const char* missing) {
  struct stat st;
  if (!StatLocation(where, st)) throw EQuorvexError(missing);
  // The modification time is passed with its nanoseconds.
  return TDate{DateTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

// A plain name for CreateFolder / DeleteFolder / DeleteFile: refuses "..",
// separators and every other name that cannot be a single safe component.
void CheckPlainName(const std::string& name, const char* refusal) {
  // Stricter than HasDotDot: any "..", even inside a name such as "a..b", is refused, and so is
  // any separator, so the name can only be one entry of the folder itself.
  if (name.find("..") != std::string::npos || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || !store::IsSafePathName(name))
    throw EQuorvexError(refusal);
}

// Names in one directory, sorted: subdirectories or regular files, links left out.
std::vector<std::string> ListAt(TNSLocation where, bool directories) {
  std::vector<std::string> out;
  // A missing folder, or a link on the way, gives an empty list instead of an error.
  TFd fd = OpenChain(where.root, where.parts, where.parts.size());
  if (!fd) return out;
  DIR* d = ::fdopendir(fd.get());
  if (!d) return out;
  fd.release();  // closedir closes it
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // Stats relative to the listed directory without following links, so links and entries that
    // vanish during the listing are skipped.
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (directories ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) out.push_back(std::move(n));
  }
  ::closedir(d);
  // Byte order, which fixes the indexes the list objects hand out.
  std::sort(out.begin(), out.end());
  return out;
}

// Builds the location of path P in root R (steps 1 and 2 of making an object).
TNSLocation Locate(const std::string& root, const std::string& path, const char* dotDot) {
  // Only ".." is refused here; unsafe names and existence are checked by the callers.
  if (HasDotDot(path)) throw EQuorvexError(dotDot);
  TNSLocation where{root, SplitPath(path)};
  return where;
}

}  // namespace

// ---- Locations --------------------------------------------------------------------

std::string TNSLocation::TruePath() const {
  // Example: root "/data/a/NetStorage" with parts {docs, 2005} gives
  // "/data/a/NetStorage/docs/2005".
  std::string p = root;
  for (const std::string& s : parts) p += "/" + s;
  return p;
}

std::string TNSLocation::SlashPath() const {
  if (parts.empty()) return "/";
  std::string p;
  for (const std::string& s : parts) p += "/" + s;
  return p;
}

// Example: "/data/a" gives "/data/a/NetStorage".
std::string NetStorageRoot(const std::string& accountDir) { return accountDir + "/NetStorage"; }

// ---- Folder -----------------------------------------------------------------------

TRef<TNSFolder> TNSFolder::Make(const std::string& storageRoot, const std::string& path) {
  // A path such as "/" or "" gives the root, the only case in which a missing storage directory is
  // created.
  TNSLocation where = Locate(storageRoot, path, kFolderDotDot);
  if (where.parts.empty() && !store::DirectoryExists(storageRoot))
    ThrowIfFailed(store::ForceDirectories(storageRoot));
  // An unsafe component is reported as a missing folder, not as a refusal.
  if (!AllSafe(where.parts)) throw EQuorvexError(kNoFolder);
  // Resolve the names on disk (any letter case) and refuse links on the way.
  TFd fd = OpenChain(where.root, where.parts, where.parts.size());
  if (!fd) throw EQuorvexError(kNoFolder);
  // where now holds the names as found on disk, rewritten by OpenChain, so Path and Name show the
  // stored letter case.
  return MakeRef<TNSFolder>(std::move(where));
}

const TInterfaceInfo& TNSFolder::Interface() const {
  // Built once on first use and shared by every folder object.
  static const TInterfaceInfo info =
      TInterfaceBuilder<TNSFolder>("INSFolder", "{C9EE69C9-4AA6-4EF1-AF61-8696E7C71606}")
          .Property<&TNSFolder::get_Attributes, &TNSFolder::put_Attributes>("Attributes")
          .Property<&TNSFolder::get_ParentFolder, &TNSFolder::put_ParentFolder>("ParentFolder")
          .Property<&TNSFolder::get_Path, &TNSFolder::put_Path>("Path")
          .Property<&TNSFolder::get_Name, &TNSFolder::put_Name>("Name")
          .Property<&TNSFolder::get_Folders, &TNSFolder::put_Folders>("Folders")
          .Property<&TNSFolder::get_Files, &TNSFolder::put_Files>("Files")
          .Method<&TNSFolder::CreateFolder>("CreateFolder", {P("aFolderName")})
          .Method<&TNSFolder::Rename>("Rename", {P("aNewName")})
          .Method<&TNSFolder::DeleteFolder>("DeleteFolder", {P("aFolderName")})
          .Method<&TNSFolder::DeleteFile>("DeleteFile", {P("aFileName")})
          .Get<&TNSFolder::get_Date>("Date")
          .Get<&TNSFolder::get_TruePath>("TruePath")
          .Build();
  return info;
}

std::int32_t TNSFolder::get_Attributes() const {
  struct stat st;
  if (!StatLocation(where_, st) || !S_ISDIR(st.st_mode)) throw EQuorvexError(kNoFolder);
  // The root has an empty name and so is never hidden.
  return AttributesOf(st, get_Name());
}

void TNSFolder::put_Attributes(std::int32_t value) {
  if (!IsDirectoryAt(where_)) throw EQuorvexError(kNoFolder);
  // SetReadOnly stats again and fails with kNoFolder if the folder went away between the two
  // calls.
  SetReadOnly(where_, value, kNoFolder);
}

std::string TNSFolder::get_ParentFolder() const {
  std::string p;
  // Joins every stored component with "\", e.g. {docs, 2005} gives "\docs\2005"; empty for the
  // root.
  for (const std::string& s : where_.parts) p += "\\" + s;
  return p;
}

TRef<TNSFolders> TNSFolder::get_Folders() const {
  // The names are taken now; each item is checked again when it is fetched.
  return MakeRef<TNSFolders>(where_, ListAt(where_, true));
}

TRef<TNSFiles> TNSFolder::get_Files() const {
  return MakeRef<TNSFiles>(where_, ListAt(where_, false));
}

TDate TNSFolder::get_Date() const {
  if (!IsDirectoryAt(where_)) throw EQuorvexError(kNoFolder);
  return TimeOf(where_, kNoFolder);
}

// An empty name does nothing; a name that is not one safe component is refused with the ".." text.
void TNSFolder::CreateFolder(const std::string& name) {
  if (name.empty()) return;
  CheckPlainName(name, kFolderDotDot);
  // A copy, because OpenChain rewrites the names it resolves.
  TNSLocation self = where_;
  TFd dir = OpenChain(self.root, self.parts, self.parts.size());
  if (!dir) throw EQuorvexError(kNoFolder);
  // Any entry matching without regard to case, a file or a link included, counts as existing, so
  // "Docs" is refused when "docs" is there.
  if (!ResolveAt(dir.get(), name).empty()) throw EQuorvexError(kFolderExists);
  if (::mkdirat(dir.get(), name.c_str(), store::kDirMode) != 0)
    throw EQuorvexError(std::string("创建文件夹失败: ") + std::strerror(errno));
}

void TNSFolder::DeleteFolder(const std::string& name) {
  if (name.empty()) return;
  CheckPlainName(name, kFolderDotDot);
  TNSLocation self = where_;
  TFd dir = OpenChain(self.root, self.parts, self.parts.size());
  if (!dir) throw EQuorvexError(kNoFolder);
  std::string actual = ResolveAt(dir.get(), name);
  struct stat st;
  // Only a real directory is removed; a link or a file with that name counts as no folder.
  if (actual.empty() || ::fstatat(dir.get(), actual.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode))
    throw EQuorvexError(kNoFolder);
  // AT_REMOVEDIR removes only an empty directory.
  const int removed = ::unlinkat(dir.get(), actual.c_str(), AT_REMOVEDIR);
  // Runs whether or not the removal worked, before the failure is thrown.
  store::ForgetResolvedPath();  // a folder looked at before may be gone
  if (removed != 0) throw EQuorvexError("删除文件夹失败, 只有文件夹内容为空时才能删除");
}

void TNSFolder::DeleteFile(const std::string& name) {
  if (name.empty()) return;
  CheckPlainName(name, kFileDotDot);
  TNSLocation self = where_;
  TFd dir = OpenChain(self.root, self.parts, self.parts.size());
  if (!dir) throw EQuorvexError(kNoFolder);
  std::string actual = ResolveAt(dir.get(), name);
  struct stat st;
  // Only a regular file is removed; a directory or link with that name counts as no file.
  if (actual.empty() || ::fstatat(dir.get(), actual.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    throw EQuorvexError(kNoFile);
  if (::unlinkat(dir.get(), actual.c_str(), 0) != 0) throw EQuorvexError("删除文件失败");
}

void TNSFolder::Rename(const std::string& newName) {
  if (HasDotDot(newName)) throw EQuorvexError(kFolderDotDot);
  std::vector<std::string> n = SplitPath(newName);
  // A name with no components, such as "" or "/", does nothing, even for the root.
  if (n.empty()) return;
  // The storage root itself stays where it is.
  if (where_.parts.empty()) throw EQuorvexError("文件夹改名失败");
  if (!AllSafe(n)) throw EQuorvexError("文件夹改名失败");
  // Safe to index: a nonempty split means a nonempty name. A leading separator makes the new path
  // start at the storage root; otherwise it replaces the last component. Example: for /docs/2005,
  // "2006" gives /docs/2006, "old/2005" gives /docs/old/2005 and "/arch/2005" gives /arch/2005.
  bool fromRoot = newName[0] == '/' || newName[0] == '\\';
  std::vector<std::string> target;
  if (!fromRoot) target.assign(where_.parts.begin(), where_.parts.end() - 1);
  target.insert(target.end(), n.begin(), n.end());

  TNSLocation to{where_.root, target};
  // Looked up on a copy of the target, so to keeps its given names here.
  if (IsDirectoryAt(to)) throw EQuorvexError(kFolderExists);

  TNSLocation from = where_;
  TParentAndName src = OpenParent(from);
  if (!src.parent || src.name.empty()) throw EQuorvexError(kNoFolder);
  struct stat st;
  if (::fstatat(src.parent.get(), src.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode))
    throw EQuorvexError(kNoFolder);
  // Resolves the target's parent components in to.parts to their names on disk; the last name
  // stays as given. Every parent must already exist.
  TFd dstParent = OpenChain(to.root, to.parts, to.parts.size() - 1);
  if (!dstParent) throw EQuorvexError("文件夹改名失败");
  // Never replaces anything; a folder moved into itself fails in the kernel.
  if (::syscall(SYS_renameat2, src.parent.get(), src.name.c_str(), dstParent.get(),
                to.parts.back().c_str(), RENAME_NOREPLACE) != 0)
    throw EQuorvexError("文件夹改名失败");
  // The object follows the folder to its new place only after the rename succeeded.
  where_ = std::move(to);
}

// ---- File -------------------------------------------------------------------------

TRef<TNSFile> TNSFile::Make(const std::string& storageRoot, const std::string& path) {
  TNSLocation where = Locate(storageRoot, path, kFolderDotDot);
  // A file path must name something below the root; the root itself is never a file.
  if (where.parts.empty() || !AllSafe(where.parts)) throw EQuorvexError(kNoFile);
  if (!IsFileAt(where)) throw EQuorvexError(kNoFile);
  // IsFileAt worked on a copy; this call rewrites where to the names found on disk before it is
  // stored.
  OpenParent(where);  // takes the names as found on disk
  return MakeRef<TNSFile>(std::move(where));
}

const TInterfaceInfo& TNSFile::Interface() const {
  static const TInterfaceInfo info =
      TInterfaceBuilder<TNSFile>("INSFile", "{AA07FAD0-A8A4-4F85-A953-B4B7979E9307}")
          .Property<&TNSFile::get_Attributes, &TNSFile::put_Attributes>("Attributes")
          .Property<&TNSFile::get_ParentFolder, &TNSFile::put_ParentFolder>("ParentFolder")
          .Property<&TNSFile::get_Path, &TNSFile::put_Path>("Path")
          .Property<&TNSFile::get_Name, &TNSFile::put_Name>("Name")
          .Property<&TNSFile::get_Size, &TNSFile::put_Size>("Size")
          .Method<&TNSFile::GetData>("GetData")
          .Method<&TNSFile::BindFile>("BindFile",
                                      {P("aDomainName"), P("AUserName"), P("aFilePath")})
          .Get<&TNSFile::get_Date>("Date")
          .Build();
  return info;
}

std::int32_t TNSFile::get_Attributes() const {
  struct stat st;
  if (where_.parts.empty() || !StatLocation(where_, st) || !S_ISREG(st.st_mode))
    throw EQuorvexError(kNoFile);
  return AttributesOf(st, get_Name());
}

void TNSFile::put_Attributes(std::int32_t value) {
  if (where_.parts.empty() || !IsFileAt(where_)) throw EQuorvexError(kNoFile);
  SetReadOnly(where_, value, kNoFile);
}

double TNSFile::get_Size() const {
  struct stat st;
  // Returns 0 instead of throwing when the file is gone or is no longer a regular file; the double
  // carries sizes above 2^31-1.
  if (where_.parts.empty() || !StatLocation(where_, st) || !S_ISREG(st.st_mode)) return 0;
  return static_cast<double>(st.st_size);
}

TDate TNSFile::get_Date() const {
  if (where_.parts.empty() || !IsFileAt(where_)) throw EQuorvexError(kNoFile);
  return TimeOf(where_, kNoFile);
}

std::string TNSFile::ReadAll() const {
  if (where_.parts.empty()) throw EQuorvexError(kNoFile);
  TNSLocation where = where_;
  TParentAndName p = OpenParent(where);
  if (!p.parent || p.name.empty()) throw EQuorvexError(kNoFile);
  // Opened without following a link; the fstat below checks the descriptor actually opened, so the
  // check and the read see the same file.
  TFd fd(::openat(p.parent.get(), p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw EQuorvexError(kNoFile);
  std::string data;
  // Reads in 64 KiB chunks until end of file and keeps the whole file in memory.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read cut short by a signal is retried.
      if (errno == EINTR) continue;
      throw EQuorvexError(std::string(kNoFile) + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

void TNSFile::GetData() const {
  IWebResponse& response = CurrentWebHost().Response();
  // Sends the whole file in one BinaryWrite; a missing file throws before anything is written.
  response.BinaryWrite(ReadAll());
}

void TNSFile::BindFile(const std::string& domainName, const std::string& userName,
                       const std::string& filePath) {
  if (domainName.empty()) throw EQuorvexError("用户名必须带有域名!");
  if (userName.empty()) throw EQuorvexError("用户名为空?");
  std::string accountDir;
  // An unsafe domain or user name leaves accountDir empty and is reported like an account that
  // does not exist.
  if (store::IsSafePathName(domainName) && store::IsSafePathName(userName))
    accountDir = store::Path({"Domains", domainName, "Users", userName});
  if (accountDir.empty() || !store::DirectoryExists(accountDir))
    throw EQuorvexError("用户 [" + userName + "@" + domainName + "] 不存在!");
  // Make throws when the file is missing, so a failed bind leaves the current location unchanged.
  TRef<TNSFile> made = Make(NetStorageRoot(accountDir), filePath);
  where_ = made->where_;
}

// ---- Lists ------------------------------------------------------------------------

const TInterfaceInfo& TNSFolders::Interface() const {
  static const TInterfaceInfo info =
      TInterfaceBuilder<TNSFolders>("INSFolders", "{03550468-7CEB-476D-9990-53F8A99DFD36}")
          .Get<&TNSFolders::get_Count>("Count")
          .Get<&TNSFolders::get_Item>("Item", {P("Index")})
          .NewEnum<&TNSFolders::get__NewEnum>()
          .Build();
  return info;
}

TRef<TNSFolder> TNSFolders::get_Item(std::int32_t index) const {
  // Only a negative index throws; one at or beyond Count gives a null reference.
  if (index < 0) throw EQuorvexError("List index out of bounds (" + std::to_string(index) + ")");
  if (index >= get_Count()) return {};
  std::string path = folder_.SlashPath();
  // Example: the root gives "/" + name, the folder /docs gives "/docs/" + name.
  if (path != "/") path += "/";
  // Make checks the entry again, so one removed since the listing throws kNoFolder.
  return TNSFolder::Make(folder_.root, path + names_[static_cast<std::size_t>(index)]);
}

TRef<TEnumVariant> TNSFolders::get__NewEnum() {
  // The callbacks hold a counted reference, so the list outlives the enumerator that uses it.
  TRef<TNSFolders> self(this);
  return TEnumVariant::FromCallback([self] { return self->get_Count(); },
                                    [self](std::int32_t i) { return TVariant(self->get_Item(i)); });
}

const TInterfaceInfo& TNSFiles::Interface() const {
  static const TInterfaceInfo info =
      TInterfaceBuilder<TNSFiles>("INSFiles", "{0672DC89-988E-4FF6-A921-31E3D03628F5}")
          .Get<&TNSFiles::get_Count>("Count")
          .Get<&TNSFiles::get_Item>("Item", {P("Index")})
          .NewEnum<&TNSFiles::get__NewEnum>()
          .Build();
  return info;
}

TRef<TNSFile> TNSFiles::get_Item(std::int32_t index) const {
  if (index < 0) throw EQuorvexError("List index out of bounds (" + std::to_string(index) + ")");
  if (index >= get_Count()) return {};
  std::string path = folder_.SlashPath();
  if (path != "/") path += "/";
  // Make checks the entry again, so a file removed since the listing throws kNoFile.
  return TNSFile::Make(folder_.root, path + names_[static_cast<std::size_t>(index)]);
}

TRef<TEnumVariant> TNSFiles::get__NewEnum() {
  // The callbacks hold a counted reference, so the list outlives the enumerator that uses it.
  TRef<TNSFiles> self(this);
  return TEnumVariant::FromCallback([self] { return self->get_Count(); },
                                    [self](std::int32_t i) { return TVariant(self->get_Item(i)); });
}

// ---- The inert NetStorage class ---------------------------------------------------

const TInterfaceInfo& TNetStorage::Interface() const {
  // Exposes the eight members as methods; each returns Nothing or does nothing.
  static const TInterfaceInfo info =
      TInterfaceBuilder<TNetStorage>("INetStorage", "{69B17188-11F2-4BDE-9E55-BDA0133B38D4}")
          .Method<&TNetStorage::GetFolder>("GetFolder", {P("aFolderPath")})
          .Method<&TNetStorage::CreateFolder>("CreateFolder", {P("aFolderPath")})
          .Method<&TNetStorage::DeleteFolder>("DeleteFolder", {P("aFolderPath")})
          .Method<&TNetStorage::MoveFolder>("MoveFolder", {P("aSource"), P("aDestination")})
          .Method<&TNetStorage::GetFile>("GetFile", {P("aFilePath")})
          .Method<&TNetStorage::CreateFile>("CreateFile", {P("aFilePath")})
          .Method<&TNetStorage::DeleteFile>("DeleteFile", {P("aFilePath")})
          .Method<&TNetStorage::MoveFile>("MoveFile", {P("aSource"), P("aDestination")})
          .Build();
  return info;
}

}  // namespace qv

// Registers each class under its automation name so pages can create it by identifier.
QV_REGISTER_CLASS(qv::TNetStorage, "NetStorage");
QV_REGISTER_CLASS(qv::TNSFolders, "NSFolders");
QV_REGISTER_CLASS(qv::TNSFolder, "NSFolder");
QV_REGISTER_CLASS(qv::TNSFiles, "NSFiles");
QV_REGISTER_CLASS(qv::TNSFile, "NSFile");
