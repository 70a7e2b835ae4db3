// Fuzz target: the external POP3 list (OutPOP3List.ini) as the collectors
// and the OutPOP3 objects read it. The bytes are the file; each record is
// decoded and written again, and must read back the same. Values never hold
// a line break (they would add lines to a record).
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "FuzzStore.h"
#include "directory/ucOutPOP3.h"
#include "directory/ucOutPOP3s.h"
#include "store/uSettings.h"
#include "store/uStore.h"

namespace {

bool Same(const qv::TOutPOP3Entry& a, const qv::TOutPOP3Entry& b) {
  return a.name == b.name && a.enabled == b.enabled && a.server == b.server && a.account == b.account &&
         a.password == b.password;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qv::fuzz::StoreRoot();
  qv::fuzz::PutFile("Domains/fuzz.test/OutPOP3List.ini", bytes);
  const std::string path = qv::store::Path({"Domains", "fuzz.test", "OutPOP3List.ini"});

  for (const qv::TOutPOP3Entry& e : qv::ReadOutPOP3List(path)) {
    QV_FUZZ_CHECK(qv::IsOutPOP3Value(e.server) && qv::IsOutPOP3Value(e.account) &&
                  qv::IsOutPOP3Value(e.password));
    const std::string stored = qv::EncodeOutPOP3Record(e, true);
    QV_FUZZ_CHECK(stored.find_first_of("\r\n") == std::string::npos);
    QV_FUZZ_CHECK(Same(qv::DecodeOutPOP3Record(e.name, stored), e));
    // Without the Enabled line the account reads as disabled, the rest kept.
    qv::TOutPOP3Entry off = e;
    off.enabled = false;
    QV_FUZZ_CHECK(Same(qv::DecodeOutPOP3Record(e.name, qv::EncodeOutPOP3Record(e, false)), off));
    // A record line as the file holds it reads back through the settings file.
    if (qv::IsOutPOP3RecordName(e.name)) {
      qv::TSettingsFile file;
      file.SetString(e.name, stored);
      QV_FUZZ_CHECK(file.GetString(e.name) == stored);
    }
  }
  // The record text alone, decoded whatever it holds.
  const qv::TOutPOP3Entry any = qv::DecodeOutPOP3Record("x", bytes);
  QV_FUZZ_CHECK(qv::IsOutPOP3Value(any.server) && qv::IsOutPOP3Value(any.account) &&
                qv::IsOutPOP3Value(any.password));
  return 0;
}
