// The mailbox record: an account's message count and size, kept beside its
// mail folders so that the quota check and the POP3 server never walk the
// mailbox to learn them.
//
// The record `<account>/MailboxSize` holds the totals of every file below
// `<account>/Mail` and a stamp of the mailbox's folders (identity and change
// time of `Mail` and of each folder in it, which changes whenever a file is
// added to or removed from the folder). Every add and remove of a message file
// in the library runs under the mailbox's lock (the record file's flock) and
// updates the totals and the stamp together. A record that is missing,
// damaged (its check sum fails) or whose stamp no longer matches the folders
// (a change made without the lock: another program, a crash between the
// change and the update) is rebuilt by measuring the mailbox once.
//
// A folder's message index `<account>/MessageIndex-<folder>` lists the names,
// inode numbers and sizes of its message files, so that a POP3 login learns
// the sizes without a stat per message (see ListMessageSizes).
//
// The record and the indexes are bookkeeping, not mail: it is written in place without fsync
// (a torn record fails its check sum and is measured again) and through the
// real system calls whatever file system a test installed.
#pragma once

#include <cstdint>
#include <string>

#include "store/uStore.h"

namespace qv::store {

struct MailboxTotals {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

// The record's file for the mailbox folder `mailDir` (".../<account>/Mail").
std::string MailboxRecordPath(const std::string& mailDir);

// Holds the mailbox's lock for its lifetime; the changes reported to it are
// written to the record when it ends (or on Save). When the lock cannot be had
// (the account is gone, another holder for longer than the store's retries)
// nothing is recorded, and the next reader finds the stamp changed.
class TMailboxLock {
 public:
  explicit TMailboxLock(std::string mailDir);
  ~TMailboxLock();
  TMailboxLock(const TMailboxLock&) = delete;
  TMailboxLock& operator=(const TMailboxLock&) = delete;

  bool Locked() const { return fd_.valid(); }
  // The mailbox's totals: from the record when it matches the folders, else
  // measured (and recorded) now.
  MailboxTotals Totals();
  // A message file of `bytes` bytes was added / removed under this lock.
  void Added(std::int64_t bytes);
  void Removed(std::int64_t bytes);
  // Folders changed without a change of the totals (a move between folders).
  void Touched() { dirty_ = true; }
  // Writes the record now (the destructor does it too).
  void Save();
  // The record matched the folders when the lock was taken.
  bool WasCurrent() const { return wasCurrent_; }

 private:
  void DropIndexes() const;

  // This process's turn on the mailbox: its threads wait for one another
  // here (bounded like the store's lock retries) and then take the file's
  // lock, which only other processes may still hold.
  class TTurn {
   public:
    TTurn() = default;
    ~TTurn();
    TTurn(const TTurn&) = delete;
    TTurn& operator=(const TTurn&) = delete;
    bool Take(const std::string& key);

   private:
    void* slot_ = nullptr;
    std::string key_;
  };

  std::string mailDir_;
  TTurn turn_;  // before fd_: given back after the file's lock
  TFd fd_;
  bool valid_ = false;  // the record matched the folders when the lock was taken
  bool dirty_ = false;
  bool wasCurrent_ = false;
  // A file added and one removed under one lock: a message file replaced
  // under its name. Its name now stands for another file, whose inode number
  // may be one an index still holds for it: the indexes go.
  bool added_ = false, removed_ = false;
  MailboxTotals totals_;
  std::string stamp_;  // of the folders, last taken (at the lock, at a save)
  std::int64_t recordBytes_ = 0;  // the record file's length as found at the lock
};

// The totals of the mailbox `mailDir`, from its record (rebuilt when needed).
// A record that is whole and matches the folders is read without the lock.
MailboxTotals MailboxSize(const std::string& mailDir);

// Whether the record is whole and matches the folders as they are now, so a
// reader would take it without measuring (for checks and diagnostics).
bool MailboxRecordCurrent(const std::string& mailDir);

// The index file of the folder `folderDir` of the mailbox `mailDir`.
std::string MessageIndexPath(const std::string& mailDir, const std::string& folderDir);

// The message files (regular files) of the folder `folderDir` of the mailbox
// `mailDir`, sorted by name, with their sizes (time and unread mark are not
// read). The names always come from reading the folder itself, so no message
// is missed or listed that is not there; a size comes from the folder's index
// when the file's inode number (from the same read) is the one recorded with
// its name, else from the file, and the index is then written anew. All of it
// runs under the mailbox's lock, as do the library's replacing writes (which
// drop the indexes): a name is never taken from the index for a file that
// replaced the indexed one. A file that another program rewrites in place,
// keeping its inode, keeps its indexed size until the index is written anew.
std::vector<FileEntry> ListMessageSizes(const std::string& mailDir, const std::string& folderDir);

// Removes the message file `path` inside the mailbox `mailDir` under the
// mailbox's lock and takes it off the record.
IoResult DeleteMessageFile(const std::string& mailDir, const std::string& path);

// Moves a message file between two folders of the mailbox `mailDir` (never
// replacing a file), under the mailbox's lock.
IoResult MoveMessageFile(const std::string& mailDir, const std::string& from, const std::string& to);

}  // namespace qv::store
