/*
 * Exposes the log writer to scripts. Interface maps the script names to TLog's members once, and
 * those members forward to the held TinternalLog.
 */
#include "automation/ucLogClass.h"

#include "automation/Registry.h"
#include "store/uStore.h"

namespace qv {

const TInterfaceInfo& TLog::Interface() const {
  static const TInterfaceInfo info =
      TInterfaceBuilder<TLog>("ILog", "{C81BECA5-001A-4C5C-BBA6-FE5D26AC6165}")
          .Method<&TLog::Write>("Write", {P("id"), P("Info")})
          .Property<&TLog::get_LogName, &TLog::put_LogName>("LogName")
          .Build();
  return info;
}

void TLog::Write(const std::string& id, const std::string& info) { log_.Write(id, info); }

std::string TLog::get_LogName() const { return log_.name(); }

void TLog::put_LogName(const std::string& value) {
  // The name becomes part of a file name in the log folder.
  if (!value.empty() && !store::IsSafePathName(value))
    throw EQuorvexError("日志名称 [" + value + "] 无效");
  // Reached only for an empty or accepted name, so a rejected name leaves the current log name
  // unchanged.
  log_.set_name(value);
}

}  // namespace qv

QV_REGISTER_CLASS(qv::TLog, "Log");
