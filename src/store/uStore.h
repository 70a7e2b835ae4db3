// The mail store: root, name rules and file access primitives.
//
// Every store file is opened exclusively (flock) with up to 499 attempts 2 ms
// apart. Whole-file writes are staged in the store's private staging folder,
// fsynced and renamed into place, so no reader ever sees a partial file and a
// crash never leaves a torn one. Paths are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/uDateTime.h"

namespace qv::store {

// ---- Store root -----------------------------------------------------------

// Directory of the running program file (or of libquorvex.so when called from
// the library), without a trailing separator.
const std::string& Root();

// Internal API for tests: points this process at another store root. Not an
// option or an environment variable; only test programs call it.
void SetRootForTesting(const std::string& dir);

// Private folder for staged writes (same file system as the store).
std::string StagingDir();

// A new path in the staging folder for a file that is written there directly
// (a message being received, a download): named by this process as the
// store's own staged writes are, "<what>" inside the name, so that
// RemoveStaleStagingFiles removes it once its writer is gone.
std::string NewStagingPath(std::string_view what);

// Removes staged files left behind by processes that died mid-write: a staged
// file is named by its writer (process id and start time), and every file
// whose writer is gone goes, whatever its age; a live writer's file stays.
// Files of an unknown name are removed when older than `minAgeSeconds`. The
// service does this when it starts. Returns the number removed.
int RemoveStaleStagingFiles(int minAgeSeconds = 3600);

// ---- Names ----------------------------------------------------------------

// The path guard for names from callers: false for the empty name, "." and "..",
// and for names holding '/', '\\', NUL or a control character (below 32 or 127).
bool IsSafePathName(std::string_view name);

// ASCII-only case folding and comparison, as the store uses for names.
std::string FoldCase(std::string_view s);
bool SameText(std::string_view a, std::string_view b);

// Joins a directory and name components, resolving each component without
// regard to ASCII case: an exact match first, else the first entry (in sorted
// order) that matches case-insensitively, else the component as given.
// Components are not checked here: callers pass names through IsSafePathName.
std::string Resolve(const std::string& base, std::initializer_list<std::string_view> parts);

// Resolve() relative to the store root.
std::string Path(std::initializer_list<std::string_view> parts);

// One look at a folder for several files in it: the folder is stat'ed once
// and its names (kept while the folder is unchanged) answer which files are
// there and in which letter case, so a settings folder's optional files that
// are absent cost nothing more. Meant for the short time one object reads its
// files; a new lookup sees every change made since.
class TFolderLookup {
 public:
  explicit TFolderLookup(std::string dir);
  ~TFolderLookup();
  TFolderLookup(const TFolderLookup&) = delete;
  TFolderLookup& operator=(const TFolderLookup&) = delete;
  // As Resolve(dir, {name}).
  std::string Resolve(std::string_view name) const;
  // False when the folder had no such file (in any letter case) when looked at.
  bool MayExist(std::string_view name) const;

  struct TNames;  // a folder's names (kept by the store while it is unchanged)

 private:
  std::string dir_;
  bool absent_ = false;  // the folder itself is not there
  std::shared_ptr<const TNames> names_;  // null: resolve each name on its own
};

// ---- I/O results ----------------------------------------------------------

// The outcome of one store operation. A failure names the call that failed
// ("open", "write", "fsync", "rename", ...), the path it worked on and the
// errno; callers must look at it.
struct [[nodiscard]] IoResult {
  int error = 0;      // errno of the failed call; 0 on success
  const char* op = "";
  std::string path;

  bool ok() const { return error == 0; }
  explicit operator bool() const { return ok(); }
  // "<op> <path>: <system text>", empty on success.
  std::string Text() const;
  // Disk full or over quota: a reply may say so (452) rather than 451.
  bool NoSpace() const;

  static IoResult Success() { return {}; }
  static IoResult Failure(const char* op, std::string path, int error);
};

// ---- The file-system seam ----------------------------------------------------

// Every call the store makes on files and folders goes through the one
// IFileSystem installed. The default makes the system calls; a test installs
// its own (SetFileSystemForTesting) to fail the N-th write, fsync, rename ...
// with ENOSPC, EIO or EACCES. Failures return -1 with errno set, as the
// system calls do.
class IFileSystem {
 public:
  virtual ~IFileSystem() = default;
  // Opens `rel` below the directory `dirFd` without following any symbolic
  // link and without leaving that directory (openat2 RESOLVE_BENEATH |
  // RESOLVE_NO_SYMLINKS; one O_NOFOLLOW open per component where openat2 is
  // missing). A link met fails with ELOOP. With dirFd == AT_FDCWD `rel` is an
  // absolute path outside the store, opened with O_NOFOLLOW.
  virtual int OpenBeneath(int dirFd, const char* rel, int flags, unsigned mode);
  virtual long Read(int fd, void* buf, std::size_t n);
  virtual long Write(int fd, const void* buf, std::size_t n);
  virtual int Sync(int fd);     // fsync
  virtual int SyncAll(int fd);  // syncfs: the whole file system `fd` is on
  virtual int Close(int fd);
  virtual int RenameAt(int fromDir, const char* from, int toDir, const char* to, bool noReplace);
  // A second name for a file (linkat; never replaces an existing name).
  virtual int LinkAt(int fromDir, const char* from, int toDir, const char* to);
  virtual int UnlinkAt(int dirFd, const char* name, bool directory);
  virtual int MkdirAt(int dirFd, const char* name, unsigned mode);
  virtual int ChmodFd(int fd, unsigned mode);
  virtual int SetTimesFd(int fd, const struct timespec* times);
};

// The installed file system (the real one unless a test replaced it).
IFileSystem& FileSystem();
// Internal API for tests: nullptr restores the real file system.
void SetFileSystemForTesting(IFileSystem* fs);

// An owned descriptor, closed through the file system when it goes out of
// scope (also when an exception passes).
class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() { Reset(); }
  TFd(TFd&& o) noexcept : fd_(o.Release()) {}
  TFd& operator=(TFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the result (a deferred write error shows here).
  int Close();
  void Reset();

 private:
  int fd_ = -1;
};

// ---- Bookkeeping files -------------------------------------------------------

// Opens a store path as the file system's OpenBeneath does (below the root,
// no links), always with the real system calls: for the store's bookkeeping
// files (the mailbox record, the open log file), which no test fault reaches.
// -1 with errno on failure; a link met is logged.
int OpenBookkeepingFile(const std::string& path, int flags, unsigned mode = 0);
// flock with the store's retries (499 attempts 2 ms apart); false when the
// lock could not be had.
bool LockWithRetries(int fd, int lockOp);

// ---- File access ----------------------------------------------------------

enum class ReadStatus { Ok, Missing, Locked, Error };

struct ReadResult {
  ReadStatus status = ReadStatus::Missing;
  std::string data;  // raw bytes
  int error = 0;     // errno when status is Error (ELOOP: a symbolic link)
  bool ok() const { return status == ReadStatus::Ok; }
};

// Whole file (or its first maxBytes bytes) with status. A read-modify-write
// writer must stop on Locked/Error instead of treating the file as empty.
// A symbolic link is never followed: it reads as Error (ELOOP) and is logged.
ReadResult ReadFileEx(const std::string& path, std::size_t maxBytes = SIZE_MAX);

// Whole file; empty when missing, unreadable or locked for all attempts.
std::string ReadFile(const std::string& path);
// First n bytes (message headers).
std::string ReadFileHead(const std::string& path, std::size_t n);

// File modes. Store files never carry permission bits for others. The unread
// mark of a message file is the owner-execute bit.
inline constexpr unsigned kFileMode = 0660;
inline constexpr unsigned kDirMode = 0770;
inline constexpr unsigned kUnreadBit = 0100;

struct WriteOptions {
  unsigned mode = kFileMode;
  // Create missing parent directories first (only Queue, AntiVirusTemp and the
  // account's Mail / Mail/Inbox are created on demand by their writers).
  bool createParents = false;
  // Fail instead of replacing an existing file.
  bool exclusive = false;
  // A new message file: the mailbox folder (".../<account>/Mail") it goes
  // into. The file is renamed into place under the mailbox's lock and counted
  // in the mailbox record (uMailbox.h).
  std::string mailbox;
  // Called once the new name is in place, before its folder is flushed (a
  // reader that only looks may start then; the write's result still says
  // whether the name stays).
  std::function<void()> placed;
};

// Whole-file write: staged, fsynced, renamed into place under the file's lock,
// directory fsynced. On failure the old content stays (a new exclusive file
// is not left behind) and the result says what failed.
IoResult WriteFile(const std::string& path, std::string_view data, const WriteOptions& opt = {});
// As WriteFile, with the text `prefix` followed by the bytes of the file
// `sourceFile`, copied in the kernel (copy_file_range) where it can be, else in
// fixed pieces: a large message never passes through memory whole.
// `sourceOffset` bytes at the start of `sourceFile` are skipped.
IoResult WriteFileFromParts(const std::string& path, std::string_view prefix, const std::string& sourceFile,
                            const WriteOptions& opt = {}, std::int64_t sourceOffset = 0);

// A new file made of a file its writer staged on the store's file system
// outside the store's folders (the SMTP receiver's file of a message): its
// mode set to opt.mode, its data made durable, a second name `path` given to
// it (a hard link: the staged name stays, its writer removes it; an existing
// `path` is never replaced), counted in the mailbox record when opt.mailbox
// is set, and the folder made durable. Nothing is copied. On failure nothing
// is left at `path`. A failure with `linkUnsupported` set left nothing
// behind and said only that the file cannot be linked there (another file
// system, no hard links): the caller may copy it instead.
IoResult AdoptFile(const std::string& staged, const std::string& path, const WriteOptions& opt,
                   bool* linkUnsupported = nullptr);

// Makes the entries of the folder `dirFd` (the folder `dir`) durable. Writers
// on one file system share the flush: whoever comes while none runs flushes
// for everyone who came before it started (its own folder alone, or the
// whole file system for several), and the others wait for the flush that
// covers them. A failed flush fails every writer it covered. Every durable
// write of a new name in the store goes through this.
IoResult SyncFolder(int dirFd, const std::string& dir);
// Makes the data of the new file `fd` (the file `path`) durable, sharing the
// flush with the other writers on its file system in the same way. Every
// new file's data goes through this before its name is put in place.
IoResult SyncFileData(int fd, const std::string& path);

// A transformation applied to bytes copied in pieces (line-end normalising).
class IChunkFilter {
 public:
  virtual ~IChunkFilter() = default;
  virtual void Feed(std::string_view in, std::string& out) = 0;
  virtual void Finish(std::string& out) = 0;
};

// As WriteFileFromParts, from the open descriptor `source` starting at byte
// `offset` (read with pread: the descriptor's position is not used), each
// piece passed through `filter` when one is given.
IoResult WriteFileFromDescriptor(const std::string& path, std::string_view prefix, int source, std::int64_t offset,
                                 IChunkFilter* filter, const WriteOptions& opt = {});

// Opens a store file for reading without following links; invalid (errno
// set) when it cannot be opened.
TFd OpenReadOnly(const std::string& path);

// Reads up to `n` bytes at `offset` of an open descriptor (short at the end
// of the file); false on a read error.
bool ReadAt(int fd, std::int64_t offset, std::size_t n, std::string& out);

// Read-modify-write under one lock: `edit` gets the current bytes (empty when
// the file is missing) and returns the new content, or nullopt to leave the
// file as it is. Fails when the file stays locked or cannot be read. An edit
// that throws leaves the file as it was and releases the lock.
IoResult UpdateFile(const std::string& path,
                    const std::function<std::optional<std::string>(const std::string& current,
                                                                   bool exists)>& edit,
                    const WriteOptions& opt = {});

// Appends with a single write(2) under the file's lock; creates the file when
// missing (with `mode`, whatever the umask).
IoResult AppendFile(const std::string& path, std::string_view data, unsigned mode = kFileMode);

// These look at the path itself: a symbolic link is not a file or folder.
bool FileExists(const std::string& path);       // a regular file
bool DirectoryExists(const std::string& path);
std::int64_t FileSize(const std::string& path);  // 0 when missing
TDateTime FileTime(const std::string& path);     // last-write time, 0 when missing
IoResult SetFileTime(const std::string& path, TDateTime dt);
IoResult DeleteFile(const std::string& path);

// mkdir -p with kDirMode; succeeds when the directory exists afterwards.
IoResult ForceDirectories(const std::string& path);
// Non-recursive mkdir that fails when the name exists (any letter case).
IoResult CreateDirectoryExclusive(const std::string& path);

// Renames without ever replacing an existing target (RENAME_NOREPLACE).
IoResult RenameNoReplace(const std::string& from, const std::string& to);

// ---- Listings (sorted by name, bytewise) ----------------------------------

std::vector<std::string> ListSubdirectories(const std::string& dir);
std::vector<std::string> ListFiles(const std::string& dir);

struct FileEntry {
  std::string name;
  TDateTime time = 0;  // last-write time
  std::int64_t size = 0;
  bool unread = false;
};
std::vector<FileEntry> ListFilesWithTime(const std::string& dir);

struct TreeMeasure {
  std::int64_t files = 0;
  std::int64_t unreadFiles = 0;
  std::int64_t bytes = 0;
};
TreeMeasure MeasureTree(const std::string& dir);

// Deletes files and subdirectories depth first, then the directory itself;
// stops at the first failure. Never follows symbolic links.
IoResult DeleteTree(const std::string& dir);

// ---- Unread mark ----------------------------------------------------------

bool IsUnread(const std::string& path);
IoResult SetUnread(const std::string& path, bool unread);

}  // namespace qv::store
