// Fuzz target: queue files as the gateway reads them. Any bytes parse or are
// refused without harm; what parses is written again the way delivery and the
// gateway write queue files, and reads back with the same envelope, retry
// count and message.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "FuzzStore.h"
#include "store/uCommon.h"
#include "store/uFunction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::TQueueFile q;
  if (!qv::ParseQueueFile(text, q)) return 0;
  QV_FUZZ_CHECK(q.message.size() <= text.size());
  // What the gateway does with the envelope.
  (void)qv::SplitAddress(q.to);
  (void)qv::DomainPart(q.to);
  (void)qv::IsValidAddress(q.from);

  qv::TQueueFile again;
  QV_FUZZ_CHECK(qv::ParseQueueFile(qv::ComposeQueueFile(q), again));
  QV_FUZZ_CHECK(again.from == qv::QueueAddress(q.from));
  QV_FUZZ_CHECK(again.to == qv::QueueAddress(q.to));
  QV_FUZZ_CHECK(again.retriedCount == q.retriedCount);
  QV_FUZZ_CHECK(again.message == q.message);

  qv::TQueueFile requeued;
  QV_FUZZ_CHECK(qv::ParseQueueFile(qv::ComposeRequeuedFile(q), requeued));
  QV_FUZZ_CHECK(requeued.from == again.from && requeued.to == again.to);
  QV_FUZZ_CHECK(requeued.retriedCount == q.retriedCount);
  // The requeued message has every line ended by CR LF and no other CR or LF.
  const std::string& m = requeued.message;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i] == '\r') QV_FUZZ_CHECK(i + 1 < m.size() && m[i + 1] == '\n');
    if (m[i] == '\n') QV_FUZZ_CHECK(i > 0 && m[i - 1] == '\r');
  }
  return 0;
}
