/*
 * Runs rule scripts and fences account-level ones. RunRuleScript makes a new engine for each call
 * and, for an account, hands it the message through GuardObject. A guarded object answers through
 * a mirror of its target's member table. The mirror's handlers ask the guard, unwrap guarded
 * arguments, call the target and wrap every object that comes back, so the guard follows whatever
 * the script reaches from the message.
 */
#include "filters/uRwScript.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "script/Script.h"
#include "store/uStore.h"

namespace qv {

namespace {

class TGuardedObject : public TAutoObject {
 public:
  TGuardedObject(TRef<TAutoObject> target, std::shared_ptr<const TCallGuard> guard);
  const TInterfaceInfo& Interface() const override { return *mirror_; }

  const TRef<TAutoObject>& target() const { return target_; }
  const std::shared_ptr<const TCallGuard>& guard() const { return guard_; }

 private:
  TRef<TAutoObject> target_;
  std::shared_ptr<const TCallGuard> guard_;
  const TInterfaceInfo* mirror_;
};

TVariant Wrap(const TVariant& v, const std::shared_ptr<const TCallGuard>& guard) {
  if (v.IsObject()) {
    TRef<TAutoObject> o = v.AsObject();
    // Null and already guarded objects pass as they are, so an object is never wrapped twice.
    if (!o || dynamic_cast<TGuardedObject*>(o.get())) return v;
    return TVariant(TRef<TAutoObject>(MakeRef<TGuardedObject>(std::move(o), guard)));
  }
  if (v.IsArray()) {
    TVariant::TArray items;
    items.reserve(v.AsArray().size());
    // Arrays are rebuilt element by element, nested arrays included, so no object inside them gets
    // past the guard.
    for (const TVariant& item : v.AsArray()) items.push_back(Wrap(item, guard));
    return TVariant(std::move(items));
  }
  return v;
}

// A guarded object handed back in as an argument reaches the target as the
// object it stands for.
TVariant Unwrap(const TVariant& v) {
  if (v.IsObject())
    if (auto* g = dynamic_cast<TGuardedObject*>(v.AsObject().get())) return TVariant(g->target());
  return v;
}

// The member table of a guarded object: the target's, each handler checking
// the call and wrapping what comes back. One mirror per target table (the
// tables are static), made on first use.
const TInterfaceInfo& Mirror(const TInterfaceInfo& original) {
  static std::mutex mutex;
  static std::map<const TInterfaceInfo*, std::unique_ptr<TInterfaceInfo>> mirrors;
  std::lock_guard<std::mutex> lock(mutex);
  // Keyed by table address. The lock makes two first calls build one mirror, and the returned
  // reference stays valid because entries are never removed.
  auto& slot = mirrors[&original];
  if (slot) return *slot;
  std::vector<TMemberInfo> members;
  members.reserve(original.members().size());
  for (const TMemberInfo& m : original.members()) {
    TMemberInfo copy = m;
    const TMemberInfo* source = &m;
    const TInterfaceInfo* iface = &original;
    // Captures pointers into the original table, which stay valid because the tables are static.
    copy.handler = [iface, source](TAutoObject& self, std::span<TVariant> args) -> TVariant {
      auto& g = static_cast<TGuardedObject&>(self);
      (*g.guard())(*iface, *source, args);
      for (std::size_t i = 0; i < args.size(); ++i)
        if (i >= source->params.size() || !source->params[i].out) args[i] = Unwrap(args[i]);
      TVariant result = source->handler(*g.target(), args);
      for (std::size_t i = 0; i < args.size() && i < source->params.size(); ++i)
        if (source->params[i].out) args[i] = Wrap(args[i], g.guard());
      return Wrap(result, g.guard());
    };
    members.push_back(std::move(copy));
  }
  slot = std::make_unique<TInterfaceInfo>(original.name(), original.iid(), std::move(members));
  return *slot;
}

TGuardedObject::TGuardedObject(TRef<TAutoObject> target, std::shared_ptr<const TCallGuard> guard)
    : target_(std::move(target)), guard_(std::move(guard)), mirror_(&Mirror(target_->Interface())) {}

bool Is(std::string_view a, std::string_view b) { return store::SameText(a, b); }

}  // namespace

TRef<TAutoObject> GuardObject(TRef<TAutoObject> target, std::shared_ptr<const TCallGuard> guard) {
  // A null target stays null rather than becoming a guard with nothing behind it.
  if (!target) return target;
  return TRef<TAutoObject>(MakeRef<TGuardedObject>(std::move(target), std::move(guard)));
}

std::shared_ptr<const TCallGuard> AccountScriptGuard() {
  // One guard for the whole process, built on first use and shared by every account script.
  static const std::shared_ptr<const TCallGuard> guard = std::make_shared<const TCallGuard>(
      [](const TInterfaceInfo& iface, const TMemberInfo& member, std::span<TVariant> args) {
        if (Is(iface.name(), "IMessage")) {
          if (Is(member.name, "SaveToPath")) throw EQuorvexError("用户过滤器不能把邮件保存到目录");
          if (Is(member.name, "Owner") && member.kind == TMemberKind::Put)
            throw EQuorvexError("用户过滤器不能改变邮件的所有者");
          if (Is(member.name, "SaveToBox")) {
            // Only a folder of the account's own mailbox, named plainly.
            std::string folder = args.empty() ? std::string() : args[0].AsString();
            if (!store::IsSafePathName(folder)) throw EQuorvexError("邮件夹名称 [" + folder + "] 无效");
          }
        } else if (Is(iface.name(), "IAttachment")) {
          if (Is(member.name, "SaveToFile") || Is(member.name, "GetData"))
            throw EQuorvexError("用户过滤器不能把附件保存到文件");
        }
      });
  return guard;
}

TVariant RunRuleScript(TOwnerKind owner, const std::string& scriptText, const std::string& functionName,
                       TAutoObject& msg, TAutoObject& log) {
  // Sandboxed, with the rule limits.
  std::unique_ptr<script::TScriptEngine> host = script::TScriptEngine::Create("VBScript");
  script::TScriptEngine& engine = *host;
  TRef<TAutoObject> item(&msg);
  if (owner == TOwnerKind::User) item = GuardObject(item, AccountScriptGuard());
  // Domain scripts get neither the guard nor the factory; only the server level can create
  // objects.
  if (owner == TOwnerKind::Server)
    engine.SetObjectFactory([](std::string_view progId) -> TRef<TAutoObject> {
      // Only known class names are created, and a failed creation gives an empty object instead of
      // an error.
      if (!FindClass(progId)) return {};
      try {
        return CreateObject(progId);
      } catch (const EQuorvexError&) {
        return {};
      }
    });
  engine.AddNamedItem("Msg", item.get(), true);
  engine.AddNamedItem("Log", &log, true);
  engine.SetScript(scriptText);
  // The engine is dropped on return, so no script state carries over to the next rule script.
  return engine.CallFunction(functionName);
}

}  // namespace qv
