// The script host of the rule runner: runs one condition or action script in a
// fresh engine with the message as the named item "Msg" and a log as "Log",
// both with their members usable without the item name.
//
// What a script may reach depends on whose filter it belongs to:
//   server   the engine's own objects and the object model's creatable
//            classes (CreateObject("Quorvex.Server") and the rest): the
//            server's rules are the administrator's;
//   domain   the engine's sandbox: the named items, what they return and the
//            engine's own objects;
//   account  the sandbox, and the message behind a guard: no SaveToPath, no
//            change of Owner, SaveToBox only with a plain folder name, no
//            attachment written to a file. The guard covers everything the
//            message hands out (attachments and their enumerators).
// Every script runs under the engine's rule limits (steps, time, depth,
// sizes), which it cannot catch.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "automation/Automation.h"
#include "filters/uRuleScript.h"

namespace qv {

// Checks one late-bound call before it reaches the guarded object; throws
// EQuorvexError to refuse it.
using TCallGuard = std::function<void(const TInterfaceInfo& iface, const TMemberInfo& member,
                                      std::span<TVariant> args)>;

// `target` behind `guard`: the same members (names, ids, kinds, parameters),
// every call checked first; objects it hands out (results, [out] arguments,
// array elements) come behind the same guard.
TRef<TAutoObject> GuardObject(TRef<TAutoObject> target, std::shared_ptr<const TCallGuard> guard);

// The guard of account-level scripts.
std::shared_ptr<const TCallGuard> AccountScriptGuard();

// Runs `functionName` of `scriptText` in a new engine for `owner`'s filter
// with the named items Msg and Log; returns the function's result. Errors:
// script::EScriptError for the script's own errors and exceeded limits,
// EQuorvexError for the host's ("Requested function : %s isn't defined").
TVariant RunRuleScript(TOwnerKind owner, const std::string& scriptText, const std::string& functionName,
                       TAutoObject& msg, TAutoObject& log);

}  // namespace qv
