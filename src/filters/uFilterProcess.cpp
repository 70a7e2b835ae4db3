#include "filters/uFilterProcess.h"

namespace qv {

void RunFilter(TFilterLevel, const std::string&, TMessage&) {
  // No rule engine in this build: nothing to run.
}

}  // namespace qv
