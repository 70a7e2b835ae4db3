// Our VBScript engine: the script host of rule scripts and of qvscript.
//
// A TScriptEngine runs one script text. Typical use by a rule runner:
//
//   script::TScriptEngine engine;                 // sandboxed, rule limits
//   engine.AddNamedItem("Msg", msg.get(), true);  // members usable without "Msg."
//   engine.AddNamedItem("Log", log.get(), true);
//   engine.SetScript(text);
//   TVariant r = engine.CallFunction("Condition");
//
// Failures:
//   - EScriptError (an EQuorvexError) for an error of the script, at parse time
//     or while it runs, and for a limit the script exceeded. what() is the
//     host's text "Script Error\r\n<description>\r\nAt line <n>\r\n<line text>";
//     number(), description(), line(), column(), sourceLine() give the parts.
//   - EQuorvexError with the host's texts for the host's own failures:
//     "A Dispatch object with the same name  : <name> is already installed."
//     "The requested object is not found : <name>"
//     "Requested function : <name> isn't defined"
//
// Numbers: the language's errors carry 0x800A0000 | n (n = 13 for "Type
// mismatch", 1002 for "Syntax error", ...); errors raised by an object keep
// the object's code (0x8000FFFF for the library's failures). Inside the
// script, Err.Number is n for the language's errors and the code otherwise.
//
// Limits (TScriptLimits) are counted per call of Run or CallFunction and
// cannot be caught by On Error Resume Next. Their errors: steps and time
// 0x80004004 ("Script stopped: ..."), call depth 0x800A001C ("Out of stack
// space"), string size 0x800A000E ("Out of string space"), array size and
// memory 0x800A0007 ("Out of memory").
//
// Sandbox: by default the script reaches only its named items, what they
// return, and the engine's own objects: CreateObject knows only
// "Scripting.Dictionary" and "VBScript.RegExp" and fails with 429 for
// anything else; GetObject always fails with 429; there is no file, process
// or network access. SetObjectFactory lets a trusted host (qvscript) create
// further classes.
//
// The engine is re-entrant: an object called by a script may run another
// engine on the same thread. One engine is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "automation/Errors.h"
#include "automation/Object.h"
#include "automation/Variant.h"

namespace qv::script {

class TInterp;

struct TScriptLimits {
  std::int64_t maxSteps = 0;          // statements and loop turns per call; 0: none
  std::int64_t maxMilliseconds = 0;   // wall-clock time per call; 0: none
  std::int32_t maxCallDepth = 0;      // nested Sub/Function calls; 0: none
  std::int64_t maxStackBytes = 0;     // machine stack the engine may use; 0: what the thread has
  std::int64_t maxStringLength = 0;   // UTF-16 units of one string; 0: none
  std::int64_t maxArrayElements = 0;  // elements of one array; 0: none
  std::int64_t maxMemoryBytes = 0;    // strings and arrays alive at one time; 0: none

  // The defaults of an engine: for rule scripts run during delivery.
  static TScriptLimits ForRules();
  // For administrator scripts: only the machine stack is guarded.
  static TScriptLimits Unlimited();
};

enum class TLimit : std::uint8_t { Steps, Time, CallDepth, StringSize, ArraySize, Memory };

class EScriptError : public EQuorvexError {
 public:
  EScriptError(std::int32_t number, std::string description, std::int32_t line,
               std::int32_t column, std::string sourceLine, std::optional<TLimit> limit = {});

  std::int32_t number() const noexcept { return code(); }  // 0x800A0000 | n, or the object's code
  const std::string& description() const noexcept { return description_; }
  std::int32_t line() const noexcept { return line_; }      // 1-based
  std::int32_t column() const noexcept { return column_; }  // 1-based
  const std::string& sourceLine() const noexcept { return sourceLine_; }
  // Set when the script was stopped by a limit.
  std::optional<TLimit> limit() const noexcept { return limit_; }

 private:
  std::string description_;
  std::int32_t line_, column_;
  std::string sourceLine_;
  std::optional<TLimit> limit_;
};

// Creates an object for CreateObject(progId); returns null for an unknown
// class (the script then gets error 429).
using TObjectFactory = std::function<TRef<TAutoObject>(std::string_view progId)>;

class TScriptEngine {
 public:
  TScriptEngine();
  ~TScriptEngine();
  TScriptEngine(const TScriptEngine&) = delete;
  TScriptEngine& operator=(const TScriptEngine&) = delete;

  void SetLimits(const TScriptLimits& limits);
  const TScriptLimits& limits() const noexcept { return limits_; }

  // CreateObject for classes beyond the engine's own (qvscript: the
  // object model's registry). Without one the engine is sandboxed.
  void SetObjectFactory(TObjectFactory factory);

  // A named item: the script reaches `object` by `name`, and with
  // globalMembers also its members without the name (after the script's
  // own names, the item names and the built-in functions).
  void AddNamedItem(const std::string& name, TAutoObject* object, bool globalMembers);
  TAutoObject* GetNamedItem(const std::string& name) const;

  // Sets the script text (UTF-8); the running state is discarded, the next
  // call parses the text again and runs its global code first.
  void SetScript(const std::string& text);
  // Parses now (syntax errors as EScriptError).
  void Parse();
  // Parses if needed and runs the global code (once per text).
  void Run();
  // Runs the global code if not done yet, then the script's Function or Sub
  // `name` with no arguments; returns its result (Empty for a Sub).
  TVariant CallFunction(const std::string& name);
  bool HasFunction(const std::string& name);

  // Statements and loop turns counted by the last call.
  std::int64_t StepsUsed() const noexcept;

 private:
  template <class F>
  auto Guarded(F&& f) -> decltype(f());

  TScriptLimits limits_;
  TObjectFactory factory_;
  std::string text_;
  std::unique_ptr<TInterp> interp_;
  struct TItem {
    std::string name;
    TRef<TAutoObject> object;
    bool globalMembers;
  };
  std::vector<TItem> items_;
};

}  // namespace qv::script
