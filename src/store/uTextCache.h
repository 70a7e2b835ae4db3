// Store texts read once per change.
//
// Settings, list and text files are read on every binding of an object, many
// times per message. The cache keeps the decoded text of each file with the
// file's identity and change time (device, inode, size, modification and
// status-change times in ns); a reader stats the path and takes the cached
// text only when all of them are unchanged, so every object still sees the
// latest file. A file changed within the last few milliseconds is never served
// from the cache (file times move in clock ticks, so two changes in one tick
// could look alike), and every change made through the store drops the path's
// entry at once.
#pragma once

#include <string>

#include <sys/stat.h>

#include "store/uStore.h"

namespace qv::store {

// The store text of `path` in UTF-8 (GbkToUtf8 of its bytes) with the status
// of the read, as ReadFileEx reports it; `text` is empty unless Ok.
ReadStatus ReadStoreText(const std::string& path, std::string& text);

// Drops what the cache holds for `path` (the store's writers call it).
void ForgetStoreText(const std::string& path);

// Resolve hands the lstat it has just made of `path` (nullptr: the path
// does not exist) to the next ReadStoreText of the same path on the same
// thread, which takes it instead of making its own when it comes within a
// millisecond and no change went through the store on this thread since.
// The text served is then the file's as of that lstat, a moment earlier in
// the same read.
void NoteResolvedPath(const std::string& path, const struct stat* st);

// Whether the lstat Resolve noted last on this thread is of the folder `path`
// and still fresh (as NoteResolvedPath says); it then stands for one more
// lstat of the same folder (`st` gets it) and stays for the read that
// follows. Folders only: a file's lstat goes to its read.
bool RecentFolderStat(const std::string& path, struct stat& st);

// This thread changed folders outside the store's writers (made or removed
// one): nothing noted before stands for a look after.
void ForgetResolvedPath();

// Drops everything (tests).
void ClearStoreTextCache();

}  // namespace qv::store
