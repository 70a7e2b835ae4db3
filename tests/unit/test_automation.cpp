// The automation binding: variants, member tables and late-bound calls,
// enumerators, the class registry, the web host context and the Log class.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "automation/Automation.h"
#include "automation/WebHostMemory.h"
#include "automation/ucLogClass.h"
#include "store/uDateTime.h"
#include "store/uEncoding.h"
#include "store/uStore.h"
#include "support/TempStore.h"
#include "support/TestHelpers.h"

namespace qv {
namespace {

using test::CatchError;

// ---- Helpers ------------------------------------------------------------------

TDateTime MakeDate(int y, int m, int d, int h = 0, int n = 0, int s = 0) {
  // Encodes the parts through EncodeDateTime. A failed encoding is recorded as a test failure but
  // does not stop the test; the function still returns 0, so the checks that use the date fail
  // instead.
  TDateTime dt = 0;
  EXPECT_TRUE(EncodeDateTime(y, m, d, h, n, s, 0, dt));
  return dt;
}

// ---- A test class using every kind of member -------------------------------------

class TWidget : public TAutoObject {
 public:
  // items backs Count, Item and enumeration. When destroyed is given, the destructor sets it to
  // true, so a test can see the moment the last reference goes away.
  explicit TWidget(std::vector<std::string> items = {"a", "b", "c"}, bool* destroyed = nullptr)
      : items_(std::move(items)), destroyed_(destroyed) {}
  ~TWidget() override {
    if (destroyed_) *destroyed_ = true;
  }

  // Builds the table once in a function-local static that every TWidget shares. Ids not given
  // explicitly are assigned in declaration order and skip explicit ones: Count 1, Flag 2, Item 4
  // (3 is Name's), Slot 5, Split 6 and so on up to Fail 11, while Add takes 20. P names a
  // parameter, and a second argument makes it optional with that default. Describe's default is
  // Missing itself, so an omitted argument arrives as Missing.
  const TInterfaceInfo& Interface() const override {
    static const TInterfaceInfo info =
        TInterfaceBuilder<TWidget>("IWidget", "{00000000-0000-0000-0000-000000000001}")
            .Get<&TWidget::get_Count>("Count")
            .Property<&TWidget::get_Name, &TWidget::put_Name>("Name", 3)
            .Property<&TWidget::get_Flag, &TWidget::put_Flag>("Flag")
            .Get<&TWidget::get_Item>("Item", {P("Index")})
            .Property<&TWidget::get_Slot, &TWidget::put_Slot>("Slot", {P("Index", 0)})
            .Method<&TWidget::Add>("Add", {P("A"), P("B", 10)}, 20)
            .Method<&TWidget::Split>("Split",
                                     {P("Text"), P("Head"), P("RestLength"), P("Sep", ":")})
            .Method<&TWidget::Swap>("Swap", {P("A"), P("B")})
            .Method<&TWidget::Describe>("Describe", {P("Value", TVariant::Missing())})
            .Method<&TWidget::Attach>("Attach", {P("Other")})
            .Method<&TWidget::NextDay>("NextDay", {P("Day")})
            .Method<&TWidget::Fail>("Fail")
            .NewEnum<&TWidget::get__NewEnum>()
            .Build();
    return info;
  }

  // Narrowed to int32 because the table exposes Count as I4.
  std::int32_t get_Count() const { return static_cast<std::int32_t>(items_.size()); }
  std::string get_Name() const { return name_; }
  void put_Name(std::string_view v) { name_ = v; }
  bool get_Flag() const { return flag_; }
  void put_Flag(bool v) { flag_ = v; }
  // Indexes outside 0..Count-1 throw. The Errors test checks that this message reaches a
  // late-bound caller unchanged.
  TVariant get_Item(std::int32_t index) const {
    if (index < 0 || index >= get_Count()) throw EQuorvexError("索引越界");
    return TVariant(items_[static_cast<std::size_t>(index)]);
  }
  // Slot's Index defaults to 0, so a late-bound get or put without an index works on the first of
  // the four slots.
  std::string get_Slot(std::int32_t index) const { return slots_[static_cast<std::size_t>(index)]; }
  void put_Slot(std::int32_t index, const std::string& v) {
    slots_[static_cast<std::size_t>(index)] = v;
  }
  // Through late binding B defaults to 10, so Add(5) gives 15.
  std::int32_t Add(std::int32_t a, std::int32_t b) { return a + b; }
  // Non-const references become out parameters in the table. When sep is absent, the method
  // returns false and leaves head and restLength untouched. Example: "key=value" with "=" finds
  // pos 3, so head is "key" and restLength is 9 - 3 - 1 = 5.
  bool Split(const std::string& text, std::string& head, std::int32_t& restLength,
             std::string_view sep) {
    auto pos = text.find(sep);
    if (pos == std::string::npos) return false;
    head = text.substr(0, pos);
    restLength = static_cast<std::int32_t>(text.size() - pos - sep.size());
    return true;
  }
  // Both parameters are variant references, so each is read as input and written back as output.
  void Swap(TVariant& a, TVariant& b) { std::swap(a, b); }
  // Returns the variant's type name. The tests show Missing naming itself "Error", Null "Null" and
  // I4 "Long".
  std::string Describe(const TVariant& v) { return std::string(v.TypeName()); }
  // Accepts only a TWidget or Nothing. Nothing gives -1, and any other object or value is refused
  // as a type mismatch before the call.
  std::int32_t Attach(TRef<TWidget> other) { return other ? other->get_Count() : -1; }
  // Adds one day to the date serial: 100 becomes 101. A string argument is first coerced through
  // the date parser.
  TDate NextDay(TDate d) { return TDate{d.value + 1}; }
  // Used to check that a member's own exception, with its message, code and source, passes through
  // dispatch untouched.
  void Fail() { throw EQuorvexError("用户 [bob] 不存在!"); }
  // Registered under kDispIdNewEnum. It hands a counted reference to this widget to
  // TEnumVariant::OverCollection, which yields Count items in index order.
  TRef<TAutoObject> get__NewEnum() { return TEnumVariant::OverCollection(TRef<TAutoObject>(this)); }

 private:
  std::vector<std::string> items_;
  // Optional; may be null, in which case the destructor reports nothing.
  bool* destroyed_;
  std::string name_;
  bool flag_ = false;
  // Fixed at four entries, addressed by the Slot property's index.
  std::string slots_[4];
};

// ---- Variants -------------------------------------------------------------------

TEST(AutoVariant, TypesAndConstruction) {
  // Each constructor overload picks its variant type: int maps to I4, double to R8, and every
  // string form to String.
  EXPECT_EQ(TVariant().Type(), VarType::Empty);
  EXPECT_EQ(TVariant::Null().Type(), VarType::Null);
  EXPECT_EQ(TVariant(true).Type(), VarType::Bool);
  EXPECT_EQ(TVariant(7).Type(), VarType::I4);
  EXPECT_EQ(TVariant(1.5).Type(), VarType::R8);
  EXPECT_EQ(TVariant(TDate{2.0}).Type(), VarType::Date);
  EXPECT_EQ(TVariant("x").Type(), VarType::String);
  EXPECT_EQ(TVariant(std::string("x")).Type(), VarType::String);
  EXPECT_EQ(TVariant(std::string_view("x")).Type(), VarType::String);
  EXPECT_EQ(TVariant(MakeRef<TWidget>()).Type(), VarType::Object);
  // nullptr gives Nothing, an Object-typed variant holding no object, so IsObject is also true for
  // it.
  EXPECT_TRUE(TVariant(nullptr).IsNothing());
  EXPECT_TRUE(TVariant::Nothing().IsObject());
  EXPECT_EQ(TVariant(TVariant::TArray{1, "a"}).Type(), VarType::Array);
  EXPECT_TRUE(TVariant::Missing().IsMissing());

  // Arrays are shared between copies, and compare by element.
  TVariant a(TVariant::TArray{1, "two", TVariant::TArray{3.0}});
  // Copying an array variant shares its storage, so both copies report one AsArray address.
  // Equality still compares element by element and recurses into nested arrays.
  TVariant b = a;
  EXPECT_EQ(&a.AsArray(), &b.AsArray());
  EXPECT_EQ(a, TVariant(TVariant::TArray{1, "two", TVariant::TArray{3.0}}));
  EXPECT_NE(a, TVariant(TVariant::TArray{1, "two"}));
  EXPECT_NE(TVariant(1), TVariant(1.0));  // strict: the type counts
}

// Doubles keep up to 15 significant digits: 1/3 prints fifteen 3s and 0.1+0.2 prints 0.3. Whole
// values drop the fraction, negative zero prints 0, and 1e20 uses E+ notation. Booleans print True
// or False, Empty prints nothing, and dates use the yyyy-mm-dd hh:nn:ss form.
TEST(AutoVariant, AsStringTable) {
  const TDateTime when = MakeDate(2005, 5, 15, 13, 9, 27);
  struct Case {
    TVariant v;
    std::string expected;
  } cases[] = {
      {TVariant(), ""},
      {TVariant(true), "True"},
      {TVariant(false), "False"},
      {TVariant(42), "42"},
      {TVariant(-7), "-7"},
      {TVariant(0.5), "0.5"},
      {TVariant(2.0), "2"},
      {TVariant(-0.0), "0"},
      {TVariant(1.0 / 3), "0.333333333333333"},
      {TVariant(0.1 + 0.2), "0.3"},
      {TVariant(1e20), "1E+20"},
      {TVariant(TDate{when}), "2005-05-15 13:09:27"},
      {TVariant("中文"), "中文"},
  };
  // The type name is streamed so that a failing row shows which variant kind broke.
  for (const auto& c : cases) EXPECT_EQ(c.v.AsString(), c.expected) << c.v.TypeName();
}

// AsInt rounds halves to the even neighbour: 2.5 to 2, 3.5 to 4, -2.5 to -2. True becomes -1.
// Strings are trimmed and may carry a sign, a decimal point, an exponent or a &H hex prefix.
// &HFFFFFFFF is taken as a 32-bit pattern and gives -1. Both int32 bounds convert exactly, and a
// date converts through its serial, so 3.5 gives 4.
TEST(AutoVariant, AsIntRoundsHalfToEvenAndRefusesGarbage) {
  struct Case {
    TVariant v;
    std::int32_t expected;
  } ok[] = {
      {TVariant(), 0},
      {TVariant(true), -1},
      {TVariant(false), 0},
      {TVariant(2.5), 2},
      {TVariant(3.5), 4},
      {TVariant(-2.5), -2},
      {TVariant(-3.5), -4},
      {TVariant(2.4), 2},
      {TVariant(2.6), 3},
      {TVariant("42"), 42},
      {TVariant(" -17 "), -17},
      {TVariant("+8"), 8},
      {TVariant("2.5"), 2},
      {TVariant("1e3"), 1000},
      {TVariant("&H10"), 16},
      {TVariant("&HFFFFFFFF"), -1},
      {TVariant(2147483647.0), 2147483647},
      {TVariant(-2147483648.0), std::numeric_limits<std::int32_t>::min()},
      {TVariant(TDate{3.5}), 4},
  };
  for (const auto& c : ok) EXPECT_EQ(c.v.AsInt(), c.expected) << c.v.AsString();

  // Each of these raises Type mismatch: values one past either int32 bound, NaN, text that is not
  // wholly a number (empty, trailing letters, inf, a sign split by a space, hex longer than eight
  // digits), Nothing, and arrays.
  const TVariant mismatches[] = {
      TVariant(2147483648.0),
      TVariant(-2147483649.0),
      TVariant(std::nan("")),
      TVariant("abc"),
      TVariant(""),
      TVariant("12abc"),
      TVariant("inf"),
      TVariant("- 1"),
      TVariant("&H123456789"),
      TVariant::Nothing(),
      TVariant(TVariant::TArray{1}),
  };
  for (const auto& v : mismatches) {
    EQuorvexError e = CatchError([&] { v.AsInt(); });
    EXPECT_STREQ(e.what(), "Type mismatch") << v.TypeName();
    EXPECT_EQ(e.code(), errc::kTypeMismatch);
  }
}

// Numbers are true when nonzero. Strings accept True or False in any case with surrounding spaces,
// or numeric text, so "2" is true and "yes" is a mismatch. AsDouble parses trimmed text with
// exponents, maps True to -1, returns a date's serial, and refuses a comma as decimal separator.
TEST(AutoVariant, AsBoolAndAsDouble) {
  struct Case {
    TVariant v;
    bool expected;
  } bools[] = {
      {TVariant(), false},      {TVariant(0), false},       {TVariant(1), true},
      {TVariant(-1), true},     {TVariant(0.0), false},     {TVariant(0.1), true},
      {TVariant("True"), true}, {TVariant(" true "), true}, {TVariant("FALSE"), false},
      {TVariant("0"), false},   {TVariant("2"), true},      {TVariant(true), true},
  };
  for (const auto& c : bools) EXPECT_EQ(c.v.AsBool(), c.expected) << c.v.AsString();
  EXPECT_EQ(CatchError([] { TVariant("yes").AsBool(); }).code(), errc::kTypeMismatch);

  EXPECT_DOUBLE_EQ(TVariant("1.5").AsDouble(), 1.5);
  EXPECT_DOUBLE_EQ(TVariant(" -2e-3 ").AsDouble(), -0.002);
  EXPECT_DOUBLE_EQ(TVariant(true).AsDouble(), -1);
  EXPECT_DOUBLE_EQ(TVariant(TDate{38487.25}).AsDouble(), 38487.25);
  EXPECT_EQ(CatchError([] { TVariant("1,5").AsDouble(); }).code(), errc::kTypeMismatch);
}

// AsDate accepts dates with dashes or slashes and an optional time after a space or T. A bare time
// is a fraction of a day, so 12:00 is 0.5. Numeric text and numbers are taken as serials.
// Formatting a date to text and parsing it back gives the same value. Impossible months, days or
// hours, incomplete dates and words are type mismatches.
TEST(AutoVariant, AsDateParsesStoreFormatsAndRoundTrips) {
  const TDateTime when = MakeDate(2005, 5, 15, 13, 9, 27);
  EXPECT_DOUBLE_EQ(TVariant("2005-05-15 13:09:27").AsDate(), when);
  EXPECT_DOUBLE_EQ(TVariant("2005/5/15").AsDate(), MakeDate(2005, 5, 15));
  EXPECT_DOUBLE_EQ(TVariant("2005-05-15T13:09").AsDate(), MakeDate(2005, 5, 15, 13, 9));
  EXPECT_NEAR(TVariant("12:00").AsDate(), 0.5, 1e-9);
  EXPECT_DOUBLE_EQ(TVariant("38487.5").AsDate(), 38487.5);
  EXPECT_DOUBLE_EQ(TVariant(7).AsDate(), 7);
  EXPECT_DOUBLE_EQ(TVariant(TVariant(TDate{when}).AsString()).AsDate(), when);
  for (const char* bad : {"2005-13-01", "2005-02-30", "2005-05-15 25:00", "2005-05", "tomorrow"})
    EXPECT_EQ(CatchError([&] { TVariant(bad).AsDate(); }).code(), errc::kTypeMismatch) << bad;
}

// Null refuses every scalar coercion with Invalid use of Null, but AsObject on Null is a type
// mismatch instead. Empty becomes Nothing as an object, and an object refuses conversion to text.
TEST(AutoVariant, NullEmptyAndObjectCoercions) {
  const TVariant null = TVariant::Null();
  for (auto coerce : std::vector<std::function<void()>>{
           [&] { null.AsString(); }, [&] { null.AsInt(); }, [&] { null.AsDouble(); },
           [&] { null.AsBool(); }, [&] { null.AsDate(); }}) {
    EQuorvexError e = CatchError(coerce);
    EXPECT_STREQ(e.what(), "Invalid use of Null");
    EXPECT_EQ(e.code(), errc::kInvalidUseOfNull);
  }
  EXPECT_EQ(CatchError([&] { null.AsObject(); }).code(), errc::kTypeMismatch);

  auto w = MakeRef<TWidget>();
  TVariant v(w);
  EXPECT_EQ(v.AsObject().get(), w.get());
  EXPECT_FALSE(TVariant().AsObject());  // Empty gives Nothing
  EXPECT_EQ(CatchError([&] { v.AsString(); }).code(), errc::kTypeMismatch);
  EXPECT_EQ(CatchError([] { TVariant("x").AsObject(); }).code(), errc::kTypeMismatch);
  EXPECT_EQ(CatchError([] { TVariant(1).AsArray(); }).code(), errc::kTypeMismatch);
}

// The put coerces -1 to bool through the property's parameter type. The get returns a Bool variant
// that reads back as -1 and "True". Name lookup ignores case, so "flag" finds Flag.
TEST(AutoVariant, BooleansCrossAsMinusOne) {
  EXPECT_EQ(TVariant(true).AsInt(), -1);
  EXPECT_EQ(TVariant(false).AsInt(), 0);
  auto w = MakeRef<TWidget>();
  PutProp(*w, "Flag", -1);
  TVariant flag = GetProp(*w, "flag");
  EXPECT_EQ(flag.Type(), VarType::Bool);
  EXPECT_EQ(flag.AsInt(), -1);
  EXPECT_EQ(flag.AsString(), "True");
  PutProp(*w, "Flag", "False");
  EXPECT_EQ(GetProp(*w, "Flag").AsInt(), 0);
}

// ---- Object references ----------------------------------------------------------

TEST(AutoObject, ReferenceCountingAndCasts) {
  // Set only by TWidget's destructor, which runs when the last owner, here the variant in the
  // inner scope, lets go.
  bool destroyed = false;
  {
    TRef<TWidget> w = MakeRef<TWidget>(std::vector<std::string>{}, &destroyed);
    EXPECT_EQ(w->RefCount(), 1);
    // Each copy into another TRef or into a TVariant adds one to the count. RefCast to an
    // unrelated class gives an empty reference. Moving empties the source instead of adding a
    // count.
    TRef<TAutoObject> base = w;
    EXPECT_EQ(w->RefCount(), 2);
    TVariant held(base);
    EXPECT_EQ(w->RefCount(), 3);
    TRef<TWidget> back = RefCast<TWidget>(held.AsObject());
    EXPECT_EQ(back.get(), w.get());
    EXPECT_FALSE(RefCast<TLog>(base));
    TRef<TAutoObject> moved = std::move(base);
    EXPECT_FALSE(base);
    w.reset();
    back.reset();
    moved.reset();
    EXPECT_FALSE(destroyed);  // the variant still holds it
  }
  // Leaving the scope destroys held, the last owner, which runs the destructor.
  EXPECT_TRUE(destroyed);
}

// ---- Member tables and late binding --------------------------------------------------

TEST(AutoDispatch, DispatchIdsExplicitAssignedAndShared) {
  auto w = MakeRef<TWidget>();
  const TInterfaceInfo& info = w->Interface();
  EXPECT_EQ(info.name(), "IWidget");
  struct Case {
    const char* name;
    TDispId id;
  } cases[] = {{"Count", 1},
               {"Name", 3},
               {"Flag", 2},
               {"Item", 4},
               {"Slot", 5},
               {"Add", 20},
               {"Split", 6},
               {"Swap", 7},
               {"Describe", 8},
               {"Attach", 9},
               {"NextDay", 10},
               {"Fail", 11},
               {"_NewEnum", kDispIdNewEnum}};
  // Lookup matches whole names in any case. Prefixes ("Coun") and longer names ("Counts") give
  // kDispIdUnknown.
  for (const auto& c : cases) {
    EXPECT_EQ(info.GetIDsOfNames(c.name), c.id) << c.name;
    std::string upper = c.name;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(info.GetIDsOfNames(upper), c.id) << upper;
  }
  EXPECT_EQ(info.GetIDsOfNames("Nope"), kDispIdUnknown);
  EXPECT_EQ(info.GetIDsOfNames("Coun"), kDispIdUnknown);
  EXPECT_EQ(info.GetIDsOfNames("Counts"), kDispIdUnknown);

  // A get and a put of one property share the id; members keep their order.
  ASSERT_NE(info.Find(3, TMemberKind::Get), nullptr);
  ASSERT_NE(info.Find(3, TMemberKind::Put), nullptr);
  EXPECT_EQ(info.Find(3, TMemberKind::Method), nullptr);
  EXPECT_EQ(info.Find(1, TMemberKind::Put), nullptr);
  EXPECT_EQ(info.members().front().name, "Count");
  EXPECT_EQ(info.members().back().name, "_NewEnum");

  // Parameter descriptions follow the C++ signature and the specs.
  const TMemberInfo* split = info.Find(6, TMemberKind::Method);
  ASSERT_NE(split, nullptr);
  ASSERT_EQ(split->params.size(), 4u);
  EXPECT_EQ(split->result, VarType::Bool);
  EXPECT_EQ(split->params[0].type, VarType::String);
  EXPECT_FALSE(split->params[0].out);
  EXPECT_TRUE(split->params[1].out);
  EXPECT_EQ(split->params[2].type, VarType::I4);
  EXPECT_TRUE(split->params[2].out);
  EXPECT_TRUE(split->params[3].optional);
  EXPECT_EQ(split->params[3].defaultValue, TVariant(":"));
  // The value parameter of a put is named Value and takes the property's type.
  const TMemberInfo* putName = info.Find(3, TMemberKind::Put);
  EXPECT_EQ(putName->params.at(0).name, "Value");
  EXPECT_EQ(putName->params.at(0).type, VarType::String);
}

// A get can be called as a method and a method read as a property, so the requested kind decides
// which entry is tried first, not whether a call is allowed. InvokeDispId skips the name lookup
// and uses the id directly.
TEST(AutoDispatch, InvokeByNameInAnyCaseAndKindFallback) {
  auto w = MakeRef<TWidget>();
  EXPECT_EQ(GetProp(*w, "count").AsInt(), 3);
  EXPECT_EQ(GetProp(*w, "COUNT").Type(), VarType::I4);
  EXPECT_EQ(Call(*w, "Count").AsInt(), 3);         // a get called as a method
  EXPECT_EQ(GetProp(*w, "ADD", 1, 2).AsInt(), 3);  // a method read as a property
  EXPECT_EQ(Call(*w, "Item", 1).AsString(), "b");
  std::vector<TVariant> index{TVariant(2)};
  EXPECT_EQ(InvokeDispId(*w, 4, TMemberKind::Get, index).AsString(), "c");

  PutProp(*w, "name", "张三");
  EXPECT_EQ(GetProp(*w, "Name").AsString(), "张三");
  // The put's String parameter coerces 12 to text, so the value read back is the String "12", not
  // I4.
  PutProp(*w, "Name", 12);  // converted to text
  EXPECT_EQ(GetProp(*w, "Name"), TVariant("12"));
}

// Trailing omitted arguments and explicit Missing both take the declared default, so B becomes 10.
// String arguments are coerced to the int32 parameters.
TEST(AutoDispatch, OptionalArgumentsTakeTheirDefaults) {
  auto w = MakeRef<TWidget>();
  EXPECT_EQ(Call(*w, "Add", 5).AsInt(), 15);
  EXPECT_EQ(Call(*w, "Add", 5, TVariant::Missing()).AsInt(), 15);
  EXPECT_EQ(Call(*w, "Add", 5, 1).AsInt(), 6);
  EXPECT_EQ(Call(*w, "Add", "5", "2").AsInt(), 7);
  EXPECT_EQ(Call(*w, "Describe").AsString(), "Error");  // a Missing default reaches the member
  EXPECT_EQ(Call(*w, "Describe", TVariant::Null()).AsString(), "Null");
  EXPECT_EQ(Call(*w, "Describe", 1).AsString(), "Long");

  // An indexed put: the value is always last, omitted indexes take defaults.
  PutProp(*w, "Slot", "zero");
  std::vector<TVariant> args{TVariant(2), TVariant("two")};
  Invoke(*w, "Slot", TMemberKind::Put, args);
  EXPECT_EQ(GetProp(*w, "Slot").AsString(), "zero");
  EXPECT_EQ(GetProp(*w, "Slot", 2).AsString(), "two");
}

// Out arguments are copied back into the caller's vector, and in-only arguments keep their values.
// "key=value" split at "=" gives head "key" and rest 5.
TEST(AutoDispatch, OutArgumentsAreWrittenBack) {
  auto w = MakeRef<TWidget>();
  // All arguments given (the caller's span is used directly) ...
  std::vector<TVariant> args{TVariant("key=value"), TVariant(), TVariant(), TVariant("=")};
  EXPECT_EQ(Invoke(*w, "Split", TMemberKind::Method, args), TVariant(true));
  EXPECT_EQ(args[1], TVariant("key"));
  EXPECT_EQ(args[2], TVariant(5));
  EXPECT_EQ(args[0], TVariant("key=value"));
  EXPECT_EQ(args[3], TVariant("="));
  // ... or the optional separator omitted (the arguments go through slots).
  std::vector<TVariant> fewer{TVariant("ab:cde"), TVariant(), TVariant()};
  EXPECT_EQ(Invoke(*w, "split", TMemberKind::Method, fewer).AsBool(), true);
  EXPECT_EQ(fewer[0], TVariant("ab:cde"));
  EXPECT_EQ(fewer[1], TVariant("ab"));
  EXPECT_EQ(fewer[2], TVariant(3));

  // A variant reference is in and out.
  std::vector<TVariant> pair{TVariant(1), TVariant("x")};
  Invoke(*w, "Swap", TMemberKind::Method, pair);
  EXPECT_EQ(pair[0], TVariant("x"));
  EXPECT_EQ(pair[1], TVariant(1));
}

TEST(AutoDispatch, ObjectAndDateArguments) {
  auto w = MakeRef<TWidget>();
  auto other = MakeRef<TWidget>(std::vector<std::string>{"only"});
  EXPECT_EQ(Call(*w, "Attach", other).AsInt(), 1);
  EXPECT_EQ(Call(*w, "Attach", TVariant::Nothing()).AsInt(), -1);
  // A TLog is an object but not a TWidget, so it is refused just like text.
  EXPECT_EQ(CatchError([&] { Call(*w, "Attach", MakeRef<TLog>()); }).code(), errc::kTypeMismatch);
  EXPECT_EQ(CatchError([&] { Call(*w, "Attach", "text"); }).code(), errc::kTypeMismatch);

  TVariant next = Call(*w, "NextDay", TDate{100});
  EXPECT_EQ(next.Type(), VarType::Date);
  EXPECT_DOUBLE_EQ(next.AsDate(), 101);
  // The string is first coerced to a date, so the result is the serial of the following day.
  EXPECT_DOUBLE_EQ(Call(*w, "NextDay", "2005-05-15").AsDate(), MakeDate(2005, 5, 16));
}

// An unknown name is quoted in the message. Too few or too many arguments, Missing in a required
// position, a put on a get-only property or on a method, and a put with no value all raise the
// wrong-number error, naming the member. An id absent from the table gives kMemberNotFound.
TEST(AutoDispatch, Errors) {
  auto w = MakeRef<TWidget>();
  EQuorvexError unknown = CatchError([&] { GetProp(*w, "Colour"); });
  EXPECT_STREQ(unknown.what(), "Object doesn't support this property or method: 'Colour'");
  EXPECT_EQ(unknown.code(), static_cast<std::int32_t>(0x800A01B6));

  const std::vector<std::pair<std::string, std::function<void()>>> wrongCount = {
      {"Add", [&] { Call(*w, "Add"); }},
      {"Add", [&] { Call(*w, "Add", 1, 2, 3); }},
      {"Add", [&] { Call(*w, "Add", TVariant::Missing(), 2); }},
      {"Count", [&] { PutProp(*w, "Count", 4); }},  // read-only property
      {"Add", [&] { PutProp(*w, "Add", 4); }},
      {"Name", [&] { Invoke(*w, "Name", TMemberKind::Put); }},
  };
  for (const auto& [name, call] : wrongCount) {
    EQuorvexError e = CatchError(call);
    EXPECT_EQ(std::string(e.what()),
              "Wrong number of arguments or invalid property assignment: '" + name + "'");
    EXPECT_EQ(e.code(), static_cast<std::int32_t>(0x800A01C2));
  }
  // An argument that cannot be coerced to the parameter type is a type mismatch, not a count
  // error.
  EXPECT_EQ(CatchError([&] { Call(*w, "Add", "x"); }).code(), errc::kTypeMismatch);
  EXPECT_EQ(CatchError([&] { InvokeDispId(*w, 99, TMemberKind::Get); }).code(),
            errc::kMemberNotFound);

  // A member's own error reaches the caller unchanged.
  EQuorvexError failed = CatchError([&] { Call(*w, "Fail"); });
  EXPECT_STREQ(failed.what(), "用户 [bob] 不存在!");
  EXPECT_EQ(failed.code(), static_cast<std::int32_t>(0x8000FFFF));
  EXPECT_EQ(failed.source(), "Quorvex");
  EXPECT_STREQ(CatchError([&] { GetProp(*w, "Item", 7); }).what(), "索引越界");
}

// Tables that contradict themselves are refused when they are built.
struct TBad : TAutoObject {
  const TInterfaceInfo& Interface() const override { throw std::logic_error("unused"); }
  std::int32_t get_X() const { return 0; }
  void put_X(std::int32_t) {}
  void M(std::int32_t, std::int32_t) {}
  void V() {}
};

TEST(AutoDispatch, InconsistentTablesAreRefused) {
  using B = TInterfaceBuilder<TBad>;
  // Every builder here must throw std::logic_error. In turn: a name repeated in another case; two
  // members on one explicit id; a get and put of one name with different ids; _NewEnum declared
  // through Get; more parameter specs than the signature has; an optional parameter before a
  // required one; a default that does not fit its parameter; and a get bound to a void member.
  const std::vector<std::function<void()>> bad = {
      [] { B("IBad", "").Get<&TBad::get_X>("X").Get<&TBad::get_X>("x").Build(); },
      [] { B("IBad", "").Get<&TBad::get_X>("X", 5).Method<&TBad::V>("Y", 5).Build(); },
      [] { B("IBad", "").Get<&TBad::get_X>("X", 5).Put<&TBad::put_X>("X", 6).Build(); },
      [] { B("IBad", "").Get<&TBad::get_X>("_NewEnum", 5).Build(); },
      [] {
        B("IBad", "").Method<&TBad::M>("M", {P("a"), P("b"), P("c")}).Build();
      },
      [] {
        B("IBad", "").Method<&TBad::M>("M", {P("a", 1), P("b")}).Build();
      },
      [] {
        B("IBad", "").Method<&TBad::M>("M", {P("a"), P("b", "text")}).Build();
      },
      [] { B("IBad", "").Get<&TBad::V>("V").Build(); },
  };
  for (std::size_t i = 0; i < bad.size(); ++i)
    EXPECT_THROW(bad[i](), std::logic_error) << "case " << i;

  // Assigned ids step around explicit ones; a lone put gets its get's id.
  TInterfaceInfo ok = B("IOk", "")
                          .Method<&TBad::V>("A")
                          .Method<&TBad::V>("B", 1)
                          .Put<&TBad::put_X>("X")
                          .Method<&TBad::V>("C")
                          .Get<&TBad::get_X>("x", 9)
                          .Build();
  EXPECT_EQ(ok.GetIDsOfNames("A"), 2);
  EXPECT_EQ(ok.GetIDsOfNames("B"), 1);
  EXPECT_EQ(ok.GetIDsOfNames("X"), 9);
  EXPECT_EQ(ok.GetIDsOfNames("C"), 3);
  EXPECT_NE(ok.Find(9, TMemberKind::Put), nullptr);
}

// ---- Enumerators ----------------------------------------------------------------

TEST(AutoEnum, ForEachSeesCountItemsInOrder) {
  // ForEach visits Count items in index order. An empty collection invokes the callback zero
  // times, and an object without _NewEnum gives kMemberNotFound.
  auto w = MakeRef<TWidget>(std::vector<std::string>{"x", "y", "z", "w"});
  std::vector<std::string> seen;
  ForEach(*w, [&](const TVariant& item) { seen.push_back(item.AsString()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "y", "z", "w"}));
  EXPECT_EQ(static_cast<std::int32_t>(seen.size()), GetProp(*w, "Count").AsInt());

  auto empty = MakeRef<TWidget>(std::vector<std::string>{});
  ForEach(*empty, [&](const TVariant&) { ADD_FAILURE() << "no items expected"; });

  auto log = MakeRef<TLog>();
  EXPECT_EQ(CatchError([&] { ForEach(*log, [](const TVariant&) {}); }).code(),
            errc::kMemberNotFound);
}

TEST(AutoEnum, LateBoundNextSkipResetClone) {
  auto w = MakeRef<TWidget>(std::vector<std::string>{"a", "b", "c"});
  TVariant e = GetProp(*w, "_newenum");
  ASSERT_TRUE(e.IsObject());
  TAutoObject& en = *e.AsObject();
  EXPECT_EQ(en.Interface().name(), "IEnumVARIANT");

  // Next(2) fills the array with "a" and "b", sets the fetched count to 2 and returns true.
  std::vector<TVariant> args{TVariant(2), TVariant(), TVariant()};
  EXPECT_EQ(Invoke(en, "Next", TMemberKind::Method, args), TVariant(true));
  EXPECT_EQ(args[1], TVariant(TVariant::TArray{"a", "b"}));
  EXPECT_EQ(args[2], TVariant(2));

  // The clone starts at the original's current position, after two items.
  TVariant clone = Call(en, "Clone");
  args = {TVariant(5), TVariant(), TVariant()};
  // Asking for 5 when only "c" is left returns false, the one remaining item and a count of 1.
  EXPECT_EQ(Invoke(en, "Next", TMemberKind::Method, args), TVariant(false));
  EXPECT_EQ(args[1], TVariant(TVariant::TArray{"c"}));
  EXPECT_EQ(args[2], TVariant(1));

  // The clone kept its own position; Skip and Reset move it.
  EXPECT_EQ(Call(*clone.AsObject(), "Skip", 1), TVariant(true));
  EXPECT_EQ(Call(*clone.AsObject(), "Skip", 1), TVariant(false));
  Call(*clone.AsObject(), "Reset");
  args = {TVariant(1), TVariant(), TVariant()};
  Invoke(*clone.AsObject(), "Next", TMemberKind::Method, args);
  EXPECT_EQ(args[1], TVariant(TVariant::TArray{"a"}));
}

// An enumerator of another kind is walked through its late-bound Next.
class TOddEnum : public TAutoObject {
 public:
  // The table calls itself IEnumVARIANT but exposes only Next. Each call yields a single item and
  // ignores the requested count.
  const TInterfaceInfo& Interface() const override {
    static const TInterfaceInfo info =
        TInterfaceBuilder<TOddEnum>("IEnumVARIANT", "")
            .Method<&TOddEnum::Next>("Next", {P("Count"), P("Items"), P("Fetched")})
            .Build();
    return info;
  }
  bool Next(std::int32_t, TVariant& items, std::int32_t& fetched) {
    // fetched is set first because the array built next depends on it. left_-- yields 3, 2, 1
    // across calls. After that the method returns false with an empty array.
    fetched = left_ > 0 ? 1 : 0;
    items = fetched ? TVariant(TVariant::TArray{TVariant(left_--)}) : TVariant(TVariant::TArray{});
    return fetched == 1;
  }

 private:
  std::int32_t left_ = 3;
};

class TOddCollection : public TAutoObject {
 public:
  // _NewEnum hands out a new TOddEnum on each call. ForEach must therefore walk it through its
  // late-bound Next rather than TEnumVariant.
  const TInterfaceInfo& Interface() const override {
    static const TInterfaceInfo info = TInterfaceBuilder<TOddCollection>("IOdd", "")
                                           .NewEnum<&TOddCollection::get__NewEnum>()
                                           .Build();
    return info;
  }
  TRef<TAutoObject> get__NewEnum() { return TRef<TAutoObject>(MakeRef<TOddEnum>()); }
};

TEST(AutoEnum, ForEachOverAForeignEnumerator) {
  auto c = MakeRef<TOddCollection>();
  std::vector<std::int32_t> seen;
  ForEach(*c, [&](const TVariant& item) { seen.push_back(item.AsInt()); });
  EXPECT_EQ(seen, (std::vector<std::int32_t>{3, 2, 1}));
}

// ---- Registry -------------------------------------------------------------------

TEST(AutoRegistry, ClassTableAndTypeLibrary) {
  auto table = ClassTable();
  ASSERT_EQ(table.size(), 35u);
  std::set<std::string> names, clsids, iids;
  for (const TClassInfo& c : table) {
    names.insert(std::string(c.name));
    clsids.insert(std::string(c.clsid));
    iids.insert(std::string(c.iid));
    EXPECT_EQ(c.interfaceName, "I" + std::string(c.name));
    EXPECT_EQ(FindClass("Quorvex." + std::string(c.name)), &c);
    EXPECT_EQ(FindClass(store::FoldCase("QUORVEX." + std::string(c.name))), &c);
    EXPECT_EQ(FindClass(c.clsid), &c);
    EXPECT_EQ(c.clsid.size(), 38u);
  }
  EXPECT_EQ(names.size(), 35u);
  EXPECT_EQ(clsids.size(), 35u);
  EXPECT_EQ(iids.size(), 35u);
  EXPECT_EQ(table.front().name, "Server");
  EXPECT_EQ(table.back().iid, "{DEB58417-F0AC-4FA3-95B9-B923A31223CB}");
  EXPECT_EQ(FindClass("Log"), nullptr);  // only the full identifier names a class

  const TTypeLibraryInfo& lib = TypeLibraryInfo();
  EXPECT_EQ(lib.name, "Quorvex");
  EXPECT_EQ(lib.helpString, "Quorvex Library");
  EXPECT_EQ(lib.majorVersion, 5);
  EXPECT_EQ(lib.minorVersion, 0);
  EXPECT_EQ(lib.lcid, 1033);
  EXPECT_EQ(lib.libid, "{2948BF2D-AA13-4178-AE94-0953890CBC0B}");
}

TEST(AutoRegistry, CreateObjectByIdentifier) {
  // Identifier matching ignores case, and a lower-case class id finds the same class.
  TRef<TAutoObject> byProgId = CreateObject("quorvex.LOG");
  ASSERT_TRUE(byProgId);
  EXPECT_TRUE(RefCast<TLog>(byProgId));
  TRef<TAutoObject> byClsid = CreateObject("{44b4b29d-f9fc-4eb0-beea-28f14fceadfc}");
  ASSERT_TRUE(byClsid);
  // Each CreateObject call builds a new object, returned holding exactly one reference.
  EXPECT_NE(byClsid.get(), byProgId.get());  // every creation is a new object
  EXPECT_EQ(byClsid->RefCount(), 1);

  // Every registered class answers with the interface of the table.
  for (const TClassInfo& c : ClassTable()) {
    // Classes without a registered factory are skipped here; the next test checks how they fail.
    if (!IsClassRegistered(c.name)) continue;
    TRef<TAutoObject> o = CreateObject("Quorvex." + std::string(c.name));
    ASSERT_TRUE(o) << c.name;
    EXPECT_EQ(o->Interface().name(), c.interfaceName);
    EXPECT_EQ(o->Interface().iid(), c.iid);
  }

  // Unknown names, a bare class name, another prefix and an empty string all fail with Invalid
  // class string, quoting the input.
  for (const char* bad :
       {"Quorvex.Nothing", "Log", "Other.Log", "", "{00000000-0000-0000-0000-000000000000}"}) {
    EQuorvexError e = CatchError([&] { CreateObject(bad); });
    EXPECT_EQ(std::string(e.what()), "Invalid class string: '" + std::string(bad) + "'");
    EXPECT_EQ(e.code(), static_cast<std::int32_t>(0x800401F3));
  }
  // Registering a factory under a name missing from the class table is refused as a logic_error.
  EXPECT_THROW(RegisterFactory("NoSuchClass", [] { return TRef<TAutoObject>(); }),
               std::logic_error);
}

TEST(AutoRegistry, KnownClassWithoutFactory) {
  // Keeps the last class that has no factory, and skips the test if there is none. Such a class
  // reports Class not registered rather than Invalid class string.
  const TClassInfo* missing = nullptr;
  for (const TClassInfo& c : ClassTable())
    if (!IsClassRegistered(c.name)) missing = &c;
  if (!missing) GTEST_SKIP() << "every class is registered";
  std::string id = "Quorvex." + std::string(missing->name);
  EQuorvexError e = CatchError([&] { CreateObject(id); });
  EXPECT_EQ(std::string(e.what()), "Class not registered: '" + id + "'");
  EXPECT_EQ(e.code(), static_cast<std::int32_t>(0x80040154));
}

// ---- Web host context -------------------------------------------------------------

TEST(AutoWebHost, ScopeInstallsNestsAndRestores) {
  // Without a scope there is no host, and CurrentWebHost throws this fixed message.
  const std::string noContext = "此操作需要 Web 请求上下文 (Request/Response/Session)";
  EXPECT_FALSE(HasWebHost());
  EXPECT_EQ(std::string(CatchError([] { CurrentWebHost(); }).what()), noContext);

  TMemoryWebHost outer, inner;
  outer.SetServerVariable("REMOTE_ADDR", "10.0.0.1");
  inner.SetServerVariable("remote_addr", "10.0.0.2");
  {
    // Scopes nest: the inner one replaces the host, and its destruction restores the outer. Server
    // variable names match in any case.
    TWebHostScope a(outer.Host());
    EXPECT_EQ(CurrentWebHost().Request().ServerVariable("remote_addr"), "10.0.0.1");
    {
      TWebHostScope b(inner.Host());
      EXPECT_EQ(CurrentWebHost().Request().ServerVariable("REMOTE_ADDR"), "10.0.0.2");
    }
    EXPECT_EQ(CurrentWebHost().Request().ServerVariable("REMOTE_ADDR"), "10.0.0.1");
    // The context belongs to this thread only.
    bool otherSees = true;
    // A new thread sees no host, so the context is per thread.
    std::thread([&] { otherSees = HasWebHost(); }).join();
    EXPECT_FALSE(otherSees);
    {
      // A scope built without its later parts still installs, but asking for the session reports
      // the same no-context message.
      TWebHostScope partial(&inner, nullptr, nullptr);
      EXPECT_EQ(std::string(CatchError([] { CurrentWebHost().Session(); }).what()), noContext);
    }
  }
  EXPECT_FALSE(HasWebHost());
}

TEST(AutoWebHost, MemoryHostRecordsRequestResponseAndSession) {
  TMemoryWebHost host;
  host.SetBody("0123456789");
  TWebHostScope scope(host.Host());
  const TWebHost& web = CurrentWebHost();
  // BinaryRead consumes the body. 4 bytes give "0123", a request for 100 returns the remaining 6,
  // and after that reads are empty. An unset server variable reads as empty.
  EXPECT_EQ(web.Request().TotalBytes(), 10);
  EXPECT_EQ(web.Request().BinaryRead(4), "0123");
  EXPECT_EQ(web.Request().BinaryRead(100), "456789");
  EXPECT_EQ(web.Request().BinaryRead(1), "");
  EXPECT_EQ(web.Request().ServerVariable("HTTP_NOTHING"), "");

  web.Response().SetContentType("image/jpeg");
  // The explicit length 3 keeps the trailing zero byte. Writes are appended, so the output is four
  // bytes.
  web.Response().BinaryWrite(std::string("\xFF\xD8\0", 3));
  web.Response().BinaryWrite("x");
  web.Response().SetCookie("LoggedIn", "id", "ABC");
  EXPECT_EQ(host.contentType(), "image/jpeg");
  EXPECT_EQ(host.output(), std::string("\xFF\xD8\0x", 4));
  // Cookie lookup ignores case in both the cookie name and the key.
  EXPECT_EQ(host.Cookie("loggedin", "ID"), "ABC");

  // An unset session key reads as Empty, and keys match in any case.
  EXPECT_TRUE(web.Session().Get("UserName").IsEmpty());
  web.Session().Set("UserName", "bob");
  EXPECT_EQ(web.Session().Get("username"), TVariant("bob"));
}

// ---- The Log class --------------------------------------------------------------------

class AutoLog : public test::StoreTest {
 protected:
  // The text of today's file with the given prefix ("" or "web-"), in UTF-8.
  std::string ReadLog(const std::string& prefix, const std::string& day) {
    // The log lives at log/<prefix><day>.log in the test store and is stored in GBK, so it is
    // converted before any text comparison.
    return GbkToUtf8(store.get("log/" + prefix + day + ".log"));
  }
};

// LogName starts empty, and setting "web" sends writes to web-<day>.log. Each write adds one line:
// the current date-time, the tag when non-empty, then the text, ending in CRLF. An empty tag adds
// no extra field. The file name follows the date, so the test skips if midnight passes between
// writing and reading.
TEST_F(AutoLog, WriteThroughLateBindingIntoNamedFile) {
  const std::string day = FormatDate(Now());
  TRef<TAutoObject> log = CreateObject("Quorvex.Log");
  EXPECT_EQ(GetProp(*log, "LogName"), TVariant(""));
  PutProp(*log, "logname", "web");
  EXPECT_EQ(GetProp(*log, "LogName").AsString(), "web");
  Call(*log, "Write", "登录", "用户 bob 登录成功");
  Call(*log, "WRITE", "", "no tag");
  if (FormatDate(Now()) != day) GTEST_SKIP() << "the day changed during the test";

  std::string text = ReadLog("web-", day);
  std::regex expected(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d 登录 用户 bob 登录成功\r\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d no tag\r\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
  EXPECT_EQ(text.substr(0, 10), day);
  // The file on disk is GBK, not UTF-8.
  EXPECT_NE(store.get("log/web-" + day + ".log"), text);
  // Nothing was written while LogName was set, so the main daily log does not exist yet.
  EXPECT_FALSE(store.exists("log/" + day + ".log"));

  // An empty name goes back to the main daily log.
  PutProp(*log, "LogName", "");
  Call(*log, "Write", "x", "main");
  EXPECT_NE(ReadLog("", day).find(" x main\r\n"), std::string::npos);
}

// Names containing a path separator, the names "." and "..", or a line break are refused with a
// message quoting the name. The previous name stays in effect after each refusal.
TEST_F(AutoLog, UnsafeNamesAreRefused) {
  auto log = MakeRef<TLog>();
  PutProp(*log, "LogName", "ok");
  for (const char* bad : {"../x", "a/b", "..", ".", "a\\b", "a\nb"}) {
    EQuorvexError e = CatchError([&] { PutProp(*log, "LogName", bad); });
    EXPECT_EQ(std::string(e.what()), "日志名称 [" + std::string(bad) + "] 无效");
    EXPECT_EQ(GetProp(*log, "LogName").AsString(), "ok");
  }
}

}  // namespace
}  // namespace qv
