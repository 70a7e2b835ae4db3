// Fuzz target: DNS replies as the outbound gateway and the console's DNS test
// read them. The first two bytes are the reply's id, taken as the query's so
// that any reply is looked at. Checks: a failed reply has no records; every
// address is the text of an address.
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzStore.h"
#include "service/uDns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65535) return 0;
  const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
  for (std::uint16_t queryId : {id, static_cast<std::uint16_t>(id ^ 1)}) {
    const qv::dns::TResult r = qv::dns::ParseReply(data, static_cast<int>(size), queryId, "127.0.0.1");
    if (!r.ok) {
      QV_FUZZ_CHECK(r.records.empty());
      QV_FUZZ_CHECK(!r.error.empty());
      continue;
    }
    QV_FUZZ_CHECK(r.rcode == 0);
    for (const qv::dns::TRecord& rec : r.records) {
      if (rec.type == 1 && !rec.data.empty()) QV_FUZZ_CHECK(qv::dns::IsIPv4Address(rec.data));
      if (rec.type == 28 && !rec.data.empty()) QV_FUZZ_CHECK(qv::dns::IsIPv6Address(rec.data));
      QV_FUZZ_CHECK(rec.name.size() < 1100 && rec.data.size() < 1100);
    }
    for (const qv::dns::TMxHost& mx : r.Exchangers()) QV_FUZZ_CHECK(mx.preference >= 0 && mx.preference <= 65535);
    (void)r.Addresses();
  }
  return 0;
}
