// The automation class Messages (interface IMessages): the message files of
// one mailbox folder with a one-line summary of each (taken from the first
// 10240 bytes of the file), sorted by a chosen key.
//
// Sort modes (one character; upper case ascending, lower case descending,
// the descending order reversing the whole comparison):
//   S size, T Subject, F From, R To, A has-attachment, O read flag; equal keys
//   by file time. Any other character sorts by file time, older first; only
//   "d" reverses it. Text keys compare in GBK byte order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "automation/Automation.h"
#include "messages/ucMessage.h"
#include "store/uDateTime.h"

namespace qv {

class TMessages : public TAutoObject {
 public:
  struct TEntry {
    std::string name;  // the file name: the message id
    TDateTime time = 0;
    std::int32_t size = 0;
    std::string subject, from, to;           // UTF-8
    std::string subjectKey, fromKey, toKey;  // the same in GBK, for sorting
    bool attachment = false;
    bool read = false;
  };

  TMessages() = default;  // created by identifier: no folder, no entries
  // Scans the folder at once.
  TMessages(std::string domain, std::string user, std::string mailboxDir, std::string folder);

  const TInterfaceInfo& Interface() const override;

  std::int32_t get_Count() const { return static_cast<std::int32_t>(entries_.size()); }
  TRef<TMessage> get_Item(std::int32_t index) const;
  TRef<TEnumVariant> get__NewEnum();
  TRef<TMessage> Add() { return {}; }
  bool Delete(const std::string& msgId);
  std::string ItemFileName(std::int32_t index) const;
  TRef<TMessage> GetMail(const std::string& id) const;
  bool Move(const std::string& msgId, const std::string& destFolder);
  std::string get_SortMode() const { return sortMode_; }
  void put_SortMode(const std::string& value);
  std::string MessageSubject(std::int32_t index) const;
  std::string MessageID(std::int32_t index) const;
  TDate MessageDate(std::int32_t index) const;
  std::int32_t MessageSize(std::int32_t index) const;
  std::string MessageFrom(std::int32_t index) const;
  std::string MessageTo(std::int32_t index) const;
  bool MessageAttachment(std::int32_t index) const;
  bool MessageUnread(std::int32_t index) const;

  const std::vector<TEntry>& entries() const { return entries_; }
  // The folder directory; empty when unbound or the name fails the path guard.
  std::string FolderDir() const;

 private:
  void Scan();
  void SortEntries();
  // The entry at index; nullptr at or beyond Count; an error below 0.
  const TEntry* At(std::int32_t index) const;

  std::string domain_, user_, mailboxDir_, folder_;
  std::string sortMode_ = "D";
  std::vector<TEntry> entries_;
};

}  // namespace qv
