/*
 * Runs one level's filter on a message. RunFilter opens the rule file, sets the owner, takes the
 * shared lock and decodes the message once, then hands each enabled rule to RunRule until a rule
 * or the message ends the run. RunRule builds condition and action scripts with uRuleScript and
 * runs each through RunRuleScript, with one Log object per rule. A rule's errors are logged here
 * and do not stop the filter.
 */
#include "filters/uFilterProcess.h"

#include <mutex>

#include "automation/Automation.h"
#include "automation/ucLogClass.h"
#include "filters/uRwScript.h"
#include "filters/ucFilter.h"
#include "filters/ucRule.h"
#include "script/Script.h"
#include "store/ucLog.h"

namespace qv {

namespace {

// Rule runs of the whole process take turns (made when the library loads).
std::recursive_mutex gRuleLock;

// Read late-bound on every check, since any condition or action script may have set Deleted.
bool Deleted(TAutoObject& message) { return GetProp(message, "Deleted").AsBool(); }

// A condition's result: no value counts as false.
bool Truth(const TVariant& v) {
  // An empty, null or Nothing result, such as a Condition function that never assigned itself,
  // counts as not met and never reaches AsBool.
  if (v.IsEmpty() || v.IsNull() || v.IsNothing()) return false;
  return v.AsBool();
}

void LogScriptError(const script::EScriptError& e) {
  const std::string failure = std::string("处理规则时出现异常!!!!!!!! -> ") + e.what();
  const std::string position = "Line:" + std::to_string(e.line()) + "  Col:" + std::to_string(e.column());
  const std::string code = std::to_string(e.number());
  WriteFilterLog({{"Rule", "Error"},
                  {"Rule", failure},
                  {"Rule", "Error"},
                  {"  Position:", position},
                  {"  Description:", e.description()},
                  {"  ErrorCode:", code}});
}

void LogFailure(const char* message) {
  WriteFilterLog("Rule", std::string("Processing rule except! Exception message: ") + message);
}

// One rule; returns whether the run goes on with the next rule.
bool RunRule(TOwnerKind owner, const TRule& rule, TAutoObject& message) {
  if (Deleted(message)) return false;
  try {
    TRef<TLog> log = MakeRef<TLog>();
    log->put_LogName("Rule");

    bool result = false;
    const bool all = rule.get_ConditionAND();
    const std::int32_t conditions = rule.get_ConditionCount();
    for (std::int32_t i = 0; i < conditions; ++i) {
      result = Truth(RunRuleScript(owner, ConditionScript(rule.ReadCondition(i)), "Condition", message, *log));
      // With AND the loop stops at the first false result, with OR at the first true one, so
      // result is the last one run. AND over true, false, true stops at the second with false; OR
      // over false, true stops at the second with true. A rule with no conditions keeps false and
      // runs no actions.
      if (all ? !result : result) break;
    }
    if (result) {
      const std::int32_t actions = rule.get_ActionCount();
      for (std::int32_t i = 0; i < actions; ++i) {
        RunRuleScript(owner, ActionScript(rule.ReadAction(i), owner), "Action", message, *log);
        if (Deleted(message)) break;
      }
      // Only a rule whose conditions held encodes the message back, and not once the message is
      // deleted.
      if (!Deleted(message)) Call(message, "EncodeToSource");
    }
  } catch (const script::EScriptError& e) {
    LogScriptError(e);
  } catch (const std::exception& e) {
    LogFailure(e.what());
  }
  // Also reached after a caught failure, so a failing rule still lets the run go on when its
  // Continue flag is set.
  return Deleted(message) ? false : rule.get_Continue();
}

}  // namespace

bool RunFilter(TFilterLevel level, const std::string& filterIni, TAutoObject& message, const std::string& owner) {
  try {
    TRef<TFilter> filter = TFilter::OpenForReading(filterIni);
    if (!filter->get_Enabled()) return true;
    if (!owner.empty()) PutProp(message, "Owner", TVariant(owner));
    const std::int32_t count = filter->get_Count();
    if (count == 0) return true;

    // Taken only when there are rules, so an off or empty filter never waits on other runs; it is
    // held until the last rule returns.
    std::lock_guard<std::recursive_mutex> lock(gRuleLock);
    Call(message, "DecodeFromSource");
    for (std::int32_t n = 0; n < count; ++n) {
      TRef<TRule> rule = filter->get_Item(n);
      if (!rule->get_Enabled()) continue;
      if (Deleted(message)) return false;
      if (!RunRule(level, *rule, message)) return false;
    }
    return true;
  } catch (const std::exception&) {
    // The caller goes on as if the filter had run.
    return false;
  }
}

}  // namespace qv
