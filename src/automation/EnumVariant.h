// Enumerators of collections (interface IEnumVARIANT) and the for-each walk
// over a collection's `_NewEnum`.
//
// Late-bound members, in order:
//   Next(Count, [out] Items, [out] Fetched) -> Boolean  up to Count items as an
//       array in Items, their number in Fetched; True when all Count came
//   Skip(Count) -> Boolean   True when all Count could be skipped
//   Reset()
//   Clone() -> Object        a new enumerator at the same position
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "automation/Dispatch.h"

namespace qv {

class TEnumVariant : public TAutoObject {
 public:
  using TCountFn = std::function<std::int32_t()>;
  using TItemFn = std::function<TVariant(std::int32_t index)>;

  // Items 0 .. count()-1 through item(i); the count is asked at every step.
  static TRef<TEnumVariant> FromCallback(TCountFn count, TItemFn item);
  // A fixed list taken now.
  static TRef<TEnumVariant> FromVector(std::vector<TVariant> items);
  // The collection's own `Count` and `Item(i)` through late binding; the
  // enumerator keeps the collection alive.
  static TRef<TEnumVariant> OverCollection(TRef<TAutoObject> collection);

  const TInterfaceInfo& Interface() const override;

  // The next item; false at the end.
  bool NextItem(TVariant& item);

  bool Next(std::int32_t count, TVariant& items, std::int32_t& fetched);
  bool Skip(std::int32_t count);
  void Reset();
  TRef<TEnumVariant> Clone();

 private:
  struct Source {
    TCountFn count;
    TItemFn item;
  };
  explicit TEnumVariant(std::shared_ptr<const Source> source, std::int32_t position = 0)
      : source_(std::move(source)), position_(position) {}

  std::shared_ptr<const Source> source_;
  std::int32_t position_;
};

// Calls fn for every item of a collection: `_NewEnum` (dispatch id -4), then
// the enumerator's Next until it is exhausted, as a script's For Each does.
void ForEach(TAutoObject& collection, const std::function<void(const TVariant& item)>& fn);

}  // namespace qv
