// The automation class Log (interface ILog): lets web pages and scripts write
// lines into the daily log files.
//
//   Write(id, Info)   appends "<time> <id> <Info>" (no tag when id is empty)
//   LogName           RW; empty writes to log/<date>.log, a name to
//                     log/<name>-<date>.log
#pragma once

#include <string>

#include "automation/Dispatch.h"
#include "store/ucLog.h"

namespace qv {

class TLog : public TAutoObject {
 public:
  const TInterfaceInfo& Interface() const override;

  void Write(const std::string& id, const std::string& info);
  std::string get_LogName() const;
  // A name must be usable as a file name component ("日志名称 [%s] 无效").
  void put_LogName(const std::string& value);

 private:
  TinternalLog log_;
};

}  // namespace qv
