/*
 * Builds enumerators that walk items 0 to count-1 of a shared, immutable source made of a count
 * callback and an item callback, and walks collections with them. Each factory wraps its data into
 * such a source; NextItem advances the enumerator's own position, and the late-bound Next, Skip,
 * Reset and Clone build on that position. ForEach asks a collection for its enumerator, uses
 * NextItem directly when it is a TEnumVariant, and otherwise calls Next by name one item at a
 * time.
 */
#include "automation/EnumVariant.h"

#include <array>

namespace qv {

TRef<TEnumVariant> TEnumVariant::FromCallback(TCountFn count, TItemFn item) {
  // The source is shared and never changed, so Clone only copies the pointer and each clone keeps
  // nothing of its own but its position.
  auto source = std::make_shared<const Source>(Source{std::move(count), std::move(item)});
  return TRef<TEnumVariant>(new TEnumVariant(std::move(source)));
}

TRef<TEnumVariant> TEnumVariant::FromVector(std::vector<TVariant> items) {
  auto list = std::make_shared<const std::vector<TVariant>>(std::move(items));
  // Both callbacks capture the same shared list, which lives as long as any enumerator or clone
  // that holds them.
  return FromCallback([list] { return static_cast<std::int32_t>(list->size()); },
                      [list](std::int32_t i) { return (*list)[static_cast<std::size_t>(i)]; });
}

TRef<TEnumVariant> TEnumVariant::OverCollection(TRef<TAutoObject> collection) {
  // Count is asked anew on every step, so items added to or removed from the collection during a
  // walk move the point where it ends.
  return FromCallback([collection] { return GetProp(*collection, "Count").AsInt(); },
                      [collection](std::int32_t i) { return GetProp(*collection, "Item", i); });
}

const TInterfaceInfo& TEnumVariant::Interface() const {
  static const TInterfaceInfo info =
      TInterfaceBuilder<TEnumVariant>("IEnumVARIANT", "{00020404-0000-0000-C000-000000000046}")
          .Method<&TEnumVariant::Next>("Next", {P("Count"), P("Items"), P("Fetched")})
          .Method<&TEnumVariant::Skip>("Skip", {P("Count")})
          .Method<&TEnumVariant::Reset>("Reset")
          .Method<&TEnumVariant::Clone>("Clone")
          .Build();
  return info;
}

bool TEnumVariant::NextItem(TVariant& item) {
  // The count is read before each item, so the item callback is only called with an index below
  // the count of that moment.
  if (position_ >= source_->count()) return false;
  item = source_->item(position_++);
  return true;
}

bool TEnumVariant::Next(std::int32_t count, TVariant& items, std::int32_t& fetched) {
  std::vector<TVariant> got;
  TVariant item;
  while (static_cast<std::int32_t>(got.size()) < count && NextItem(item))
    got.push_back(std::move(item));
  fetched = static_cast<std::int32_t>(got.size());
  items = TVariant(std::move(got));
  // E.g. Next(5) with 3 items left gives fetched 3 and False; Next(0) gives an empty array and
  // True.
  return fetched == count;
}

bool TEnumVariant::Skip(std::int32_t count) {
  std::int32_t total = source_->count();
  // Steps one at a time and stops at the end, leaving the position there; a count of 0 or less
  // skips nothing and returns True.
  for (std::int32_t i = 0; i < count; ++i) {
    if (position_ >= total) return false;
    ++position_;
  }
  return true;
}

void TEnumVariant::Reset() { position_ = 0; }

TRef<TEnumVariant> TEnumVariant::Clone() {
  return TRef<TEnumVariant>(new TEnumVariant(source_, position_));
}

void ForEach(TAutoObject& collection, const std::function<void(const TVariant& item)>& fn) {
  TRef<TAutoObject> e = InvokeDispId(collection, kDispIdNewEnum, TMemberKind::Get).AsObject();
  if (!e) ThrowMemberNotFound("_NewEnum");
  // Direct path: items come straight from NextItem, with no argument array built per item.
  if (TRef<TEnumVariant> fast = RefCast<TEnumVariant>(e)) {
    TVariant item;
    while (fast->NextItem(item)) fn(item);
    return;
  }
  // Any other enumerator: one item at a time through its late-bound Next.
  for (;;) {
    // Next(1, Items, Fetched): the enumerator writes its out arguments back into slots 1 and 2,
    // and a Fetched below 1 ends the walk.
    std::array<TVariant, 3> args{TVariant(1), TVariant(), TVariant()};
    Invoke(*e, "Next", TMemberKind::Method, args);
    if (args[2].AsInt() < 1) return;
    fn(args[1].AsArray().at(0));
  }
}

}  // namespace qv
