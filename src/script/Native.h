// Objects of the script engine itself (Err, Scripting.Dictionary, RegExp and
// its matches, the host helpers): they take and return TValue directly, so
// scripts reach them without a round trip through TVariant. To every other
// caller they are ordinary objects of the object model (Interface()).
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "automation/Dispatch.h"
#include "script/Value.h"

namespace qv::script {

struct TNativeMember {
  std::string_view name;  // as declared; looked up without regard to case
  std::int32_t id;
  bool get, put, method;
  std::int32_t maxArgs;  // for the late-bound table (all optional)
};

class TNativeObject : public TAutoObject {
 public:
  // The class's member table (static storage).
  virtual std::span<const TNativeMember> Members() const = 0;
  virtual std::string_view ClassName() const = 0;  // TypeName of the object
  // Calls a member: kind Get (also for a read with arguments), Put (value
  // last) or Method. Omitted optional arguments arrive as Missing.
  virtual TValue Invoke(std::int32_t id, TMemberKind kind, std::span<TValue> args) = 0;
  // The member id of the default property, or -1.
  virtual std::int32_t DefaultMember() const { return -1; }
  // The items of a For Each; false when the object is not a collection.
  virtual bool Enumerate(std::vector<TValue>& /*items*/) { return false; }

  // An object of a script's Class (the interpreter calls it directly).
  virtual class TScriptObject* AsScriptObject() { return nullptr; }

  // -1 when there is no such member.
  std::int32_t FindMember(ustring_view name) const;
  std::int32_t FindMember(std::string_view name) const;

  // A late-bound table over Members() for callers outside the engine.
  const TInterfaceInfo& Interface() const override;
};

// The late-bound table of a set of native members (id, kind and argument
// count from the table; calls go to Invoke).
std::unique_ptr<TInterfaceInfo> BuildNativeInterface(std::span<const TNativeMember> members,
                                                     std::string_view className);

// Argument helpers for native members.
inline bool Given(std::span<TValue> args, std::size_t i) {
  return i < args.size() && !args[i].IsMissing();
}

}  // namespace qv::script
