// Fuzz target: the dollar escape that keeps multi-line values on one settings
// line. Decoding never fails; encoding gives one line without '=' or ','
// (so it fits a `name=value` line) and decodes back to the text, in both
// variants (with and without ':').
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "FuzzStore.h"
#include "store/uCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool withColon : {true, false}) {
    const std::string decoded = qv::DollarDecode(text, withColon);
    QV_FUZZ_CHECK(decoded.size() <= text.size());
    const std::string encoded = qv::DollarEncode(text, withColon);
    QV_FUZZ_CHECK(encoded.find_first_of("\r\n=, |") == std::string::npos);
    if (withColon) QV_FUZZ_CHECK(encoded.find(':') == std::string::npos);
    QV_FUZZ_CHECK(qv::DollarDecode(encoded, withColon) == text);
    // A decoded value encodes and decodes to itself again.
    QV_FUZZ_CHECK(qv::DollarDecode(qv::DollarEncode(decoded, withColon), withColon) == decoded);
  }
  return 0;
}
