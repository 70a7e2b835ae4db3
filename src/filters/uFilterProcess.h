// The rule runner: where delivery runs the rules of the three levels (server,
// domain, account) on a message.
//
// A run reads the level's Filter.ini (never writing it; a missing file is a
// filter that is off), and when the filter is enabled and has rules, takes
// the process-wide rule lock, decodes the message and runs rule 0, 1, ... in
// order: a rule that is off is skipped; the run ends when the message is
// deleted or a rule says not to continue. A rule runs its conditions (all must
// hold, or any one, after its AND flag) and, when they hold, its actions, each
// a generated script run in a fresh engine (uRwScript.h); afterwards the
// message is encoded again unless it was deleted. Failures of a rule end that
// rule and are written to log/Filter-<date>.log; a failure of the whole run is
// swallowed. The message is reached late-bound (its IMessage members).
//
// The lock is recursive: a delivery started from inside a rule may run rules
// again on the same thread.
#pragma once

#include <string>

#include "automation/Object.h"
#include "filters/uRuleScript.h"

namespace qv {

using TFilterLevel = TOwnerKind;  // Server 0, Domain 1, User 2

// Runs the rules stored in `filterIni` on `message` (an IMessage object held
// by a TRef) at `level`. `owner`, when not empty, is put into the message's
// Owner first (account level), and only when the filter is enabled. Returns
// true when every rule was visited; callers look at the message's Deleted.
bool RunFilter(TFilterLevel level, const std::string& filterIni, TAutoObject& message,
               const std::string& owner = {});

}  // namespace qv
