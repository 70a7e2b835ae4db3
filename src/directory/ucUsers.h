// The automation class Users (interface IUsers): the accounts of one domain,
// the directories of Domains/<domain>/Users.
//
// The collection holds the domain it is bound to, a sort letter ("N" at
// first), the account names with their sort keys (from each account's
// User.ini and Statistics.ini), and an enumeration cursor. The list is read
// when the collection is bound and again after its own successful Add and
// Delete (the cursor then goes back to the first name); SortMode re-sorts it
// without reading the directories again.
//
// An object made by the class factory belongs to no domain: it is empty,
// Add fails with "域 [] 不存在!" and Delete removes nothing.
//
//   Add(AUserName, APassword, IsWebSignup)   creates the account under the
//       lower-case name: its directory is claimed with a non-recursive mkdir,
//       so of two concurrent creations exactly one wins and the other fails
//       with "此用户名已在使用中!"; nothing of the winner is rewritten.
//   Delete(AUserName)   removes exactly one account directory; a name that is
//       not one plain path component (or holds "..") removes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/Automation.h"
#include "directory/ucUser.h"
#include "store/uDateTime.h"

namespace qv {

// An enumerator that walks a collection with the collection's own cursor:
// every enumerator of one collection shares it, a new enumerator (asked for
// through `_NewEnum`) sets it back to the first item, and the collection sets
// it back whenever it reads its list again.
class TCursorEnumerator : public TAutoObject {
 public:
  using TCountFn = std::function<std::int32_t()>;
  using TItemFn = std::function<TVariant(std::int32_t index)>;

  // `owner` is kept alive as long as the enumerator; `cursor` lives in it.
  TCursorEnumerator(TRef<TAutoObject> owner, std::int32_t* cursor, TCountFn count, TItemFn item)
      : owner_(std::move(owner)),
        cursor_(cursor),
        count_(std::move(count)),
        item_(std::move(item)) {}

  const TInterfaceInfo& Interface() const override;

  bool Next(std::int32_t count, TVariant& items, std::int32_t& fetched);
  bool Skip(std::int32_t count);
  void Reset();
  TRef<TCursorEnumerator> Clone();

 private:
  TRef<TAutoObject> owner_;
  std::int32_t* cursor_;
  TCountFn count_;
  TItemFn item_;
};

// Replaces every occurrence of `key` (letters A to Z matched without regard to
// case) by `value`, left to right; replaced text is not searched again.
std::string ReplaceTextNoCase(std::string_view text, std::string_view key, std::string_view value);

class TUsers : public TAutoObject {
 public:
  TUsers() = default;

  const TInterfaceInfo& Interface() const override;

  // ---- C++ side -----------------------------------------------------------

  // Binds to `domain` (the domain object has bound it) and reads the list. A
  // name that fails the path guard leaves the collection unbound and empty.
  void BindTo(const std::string& domain);
  bool IsBound() const { return !domainDir_.empty(); }
  // The account names in the current order.
  std::vector<std::string> Names() const;

  // ---- IUsers, in member-table order --------------------------------------

  std::int32_t get_Count() const { return static_cast<std::int32_t>(records_.size()); }
  TRef<TUser> get_Item(std::int32_t index) const;
  TRef<TCursorEnumerator> get__NewEnum();
  TRef<TUser> get_GetUser(const std::string& userName) const;
  bool get_UserExists(const std::string& userName) const;
  TRef<TUser> Add(const std::string& userName, const std::string& password, bool isWebSignup);
  bool Delete(const std::string& userName);
  std::string get_SortMode() const { return sortLetter_; }
  void put_SortMode(const std::string& value);

 private:
  struct TRecord {
    std::string name;
    std::string fullName;
    TDateTime created = 0;
    std::int64_t spaceQuota = 0;
    std::int32_t messageQuota = 0;
    std::string lastAddress;
    TDateTime lastLogin = 0;
  };

  void Reload();
  void Sort();
  void SendWelcome(const std::string& account, const std::string& subject) const;

  std::string domainName_;
  std::string domainDir_;  // resolved; empty while unbound
  std::string sortLetter_ = "N";
  std::vector<TRecord> records_;
  std::int32_t cursor_ = 0;
};

}  // namespace qv
