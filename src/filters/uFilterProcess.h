// Where delivery runs the rules of the three levels (server, domain, account).
//
// The rule engine (rule store and script host) is not part of this build yet:
// RunFilter is the single call site the delivery code uses at each level, and
// it runs no rule until the engine arrives. It never marks a message deleted.
#pragma once

#include <string>

namespace qv {

class TMessage;

enum class TFilterLevel { Server = 0, Domain = 1, User = 2 };

// Runs the rules stored in `filterIni` on `message` at `level`. A rule may
// change the message or set its Deleted flag.
void RunFilter(TFilterLevel level, const std::string& filterIni, TMessage& message);

}  // namespace qv
