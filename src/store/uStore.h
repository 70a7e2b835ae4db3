// The mail store: root, name rules and file access primitives.
//
// Every store file is opened exclusively (flock) with up to 499 attempts 2 ms
// apart. Whole-file writes are staged in the store's private staging folder,
// fsynced and renamed into place, so no reader ever sees a partial file and a
// crash never leaves a torn one. Paths are UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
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

// Removes staged files left behind by a process that died mid-write (older
// than `minAgeSeconds`); the service does this when it starts. Returns the
// number removed.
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

// ---- File access ----------------------------------------------------------

enum class ReadStatus { Ok, Missing, Locked, Error };

struct ReadResult {
  ReadStatus status = ReadStatus::Missing;
  std::string data;  // raw bytes
  bool ok() const { return status == ReadStatus::Ok; }
};

// Whole file (or its first maxBytes bytes) with status. A read-modify-write
// writer must stop on Locked/Error instead of treating the file as empty.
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
};

// Whole-file write: staged, fsynced, renamed into place under the file's lock,
// directory fsynced. Returns false on any failure (the old content stays).
bool WriteFile(const std::string& path, std::string_view data, const WriteOptions& opt = {});
// As WriteFile, with the text `prefix` followed by the bytes of the file
// `sourceFile`, copied in the kernel (copy_file_range) where it can be, else in
// fixed pieces: a large message never passes through memory whole.
bool WriteFileFromParts(const std::string& path, std::string_view prefix, const std::string& sourceFile,
                        const WriteOptions& opt = {});

// Read-modify-write under one lock: `edit` gets the current bytes (empty when
// the file is missing) and returns the new content, or nullopt to leave the
// file as it is. Fails (false) when the file stays locked or cannot be read.
bool UpdateFile(const std::string& path,
                const std::function<std::optional<std::string>(const std::string& current,
                                                               bool exists)>& edit,
                const WriteOptions& opt = {});

// Appends with a single write(2) under the file's lock; creates the file when
// missing. Returns false when the text could not be written.
bool AppendFile(const std::string& path, std::string_view data, unsigned mode = kFileMode);

bool FileExists(const std::string& path);       // a regular file
bool DirectoryExists(const std::string& path);
std::int64_t FileSize(const std::string& path);  // 0 when missing
TDateTime FileTime(const std::string& path);     // last-write time, 0 when missing
bool SetFileTime(const std::string& path, TDateTime dt);
bool DeleteFile(const std::string& path);

// mkdir -p with kDirMode; true when the directory exists afterwards.
bool ForceDirectories(const std::string& path);
// Non-recursive mkdir that fails when the name exists (any letter case).
bool CreateDirectoryExclusive(const std::string& path);

// Renames without ever replacing an existing target (RENAME_NOREPLACE).
bool RenameNoReplace(const std::string& from, const std::string& to);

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
bool DeleteTree(const std::string& dir);

// ---- Unread mark ----------------------------------------------------------

bool IsUnread(const std::string& path);
bool SetUnread(const std::string& path, bool unread);

}  // namespace qv::store
