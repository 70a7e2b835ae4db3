// The creatable classes of the library, their factories and the type library's
// identity.
//
// Each class's .cpp registers its factory once, at load time:
//   QV_REGISTER_CLASS(TLog, "Log");
// Callers create objects by programmatic identifier ("Quorvex.Log", any case)
// or by class identifier ("{44B4B29D-...}").
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "automation/Object.h"

namespace qv {

struct TClassInfo {
  std::string_view name;           // "Server"
  std::string_view clsid;          // "{BA786BEA-...}"
  std::string_view interfaceName;  // "IServer"
  std::string_view iid;
};

// The 35 classes in type-library order.
std::span<const TClassInfo> ClassTable();

// By programmatic identifier ("Quorvex.Log") or class identifier, without
// regard to case; nullptr when there is none.
const TClassInfo* FindClass(std::string_view id);

using TClassFactory = TRef<TAutoObject> (*)();

// Installs the factory of a class of the table (by class name); returns true so
// that it can initialise a static. Throws std::logic_error for a name that is
// not in the table.
bool RegisterFactory(std::string_view className, TClassFactory factory);
bool IsClassRegistered(std::string_view className);

// A new object of the class. EQuorvexError "Invalid class string: '<id>'" when
// the identifier names no class, "Class not registered: '<id>'" when the class
// has no factory.
TRef<TAutoObject> CreateObject(std::string_view progIdOrClsid);

struct TTypeLibraryInfo {
  std::string_view name;
  std::string_view helpString;
  std::int32_t majorVersion;
  std::int32_t minorVersion;
  std::int32_t lcid;
  std::string_view libid;
};
const TTypeLibraryInfo& TypeLibraryInfo();

}  // namespace qv

#define QV_REGISTER_CONCAT_(a, b) a##b
#define QV_REGISTER_CONCAT(a, b) QV_REGISTER_CONCAT_(a, b)
#define QV_REGISTER_CLASS(Type, Name)                                                   \
  [[maybe_unused]] static const bool QV_REGISTER_CONCAT(qvClassRegistered_, __LINE__) = \
      ::qv::RegisterFactory(Name, []() -> ::qv::TRef<::qv::TAutoObject> {               \
        return ::qv::TRef<::qv::TAutoObject>(::qv::MakeRef<Type>());                    \
      })
