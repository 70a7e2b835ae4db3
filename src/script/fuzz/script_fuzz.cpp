// libFuzzer target: any bytes as a script, through lexer, parser, binder and
// interpreter with the sandbox's limits on. A script may define F() to be
// called after its global code. Every failure must be an EQuorvexError.
#include <cstddef>
#include <cstdint>
#include <string>

#include "script/Script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  qv::script::TScriptEngine engine;
  qv::script::TScriptLimits limits = qv::script::TScriptLimits::ForRules();
  limits.maxSteps = 20'000;
  limits.maxMilliseconds = 500;
  limits.maxCallDepth = 64;
  limits.maxStringLength = 1 << 16;
  limits.maxArrayElements = 1 << 14;
  limits.maxMemoryBytes = 8 << 20;
  engine.SetLimits(limits);
  engine.SetScript(std::string(reinterpret_cast<const char*>(data), size));
  try {
    engine.Run();
    if (engine.HasFunction("F")) engine.CallFunction("F");
  } catch (const qv::EQuorvexError&) {
  }
  return 0;
}
