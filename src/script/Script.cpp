/*
 * Hosts one script text. Limits, object factory, named items and text are stored, and each change
 * drops the interpreter. Parse then rebuilds it lazily from the current settings. Run executes the
 * global code once per interpreter, and CallFunction finds the procedure, makes sure the global
 * code has run, then calls it. Parsing and execution go through Guarded, which turns syntax,
 * runtime, limit and allocation failures into EScriptError carrying the failing line's text.
 */
#include "script/Script.h"

#include "script/Interp.h"

namespace qv::script {

namespace {

std::string ErrorText(const std::string& description, std::int32_t line, const std::string& lineText) {
  return "Script Error\r\n" + description + "\r\nAt line " + std::to_string(line) + "\r\n" + lineText;
}

// Line `n` (1-based) of a text, lines ending at CR LF, LF or CR.
std::string LineOf(const std::string& text, std::int32_t n) {
  std::int32_t line = 1;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      if (line == n) return text.substr(start, i - start);
      if (i < text.size() && text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
      ++line;
    }
  }
  // Reached when n is zero, negative or past the last line.
  return {};
}

std::int32_t LanguageCode(std::int32_t number) {
  // Only positive numbers up to 0xFFFF get the language's prefix, so 13 becomes 0x800A000D. Zero
  // and negative values, such as an object's 0x8000FFFF, pass through unchanged.
  if (number > 0 && number <= 0xFFFF) return static_cast<std::int32_t>(0x800A0000u | static_cast<std::uint32_t>(number));
  return number;
}

}  // namespace

EScriptError::EScriptError(std::int32_t number, std::string description, std::int32_t line,
                           std::int32_t column, std::string sourceLine, std::optional<TLimit> limit)
    : EQuorvexError(ErrorText(description, line, sourceLine), number, "Microsoft VBScript"),
      description_(std::move(description)),
      line_(line),
      column_(column),
      sourceLine_(std::move(sourceLine)),
      limit_(limit) {}

TScriptLimits TScriptLimits::ForRules() {
  TScriptLimits l;
  l.maxSteps = 5'000'000;
  l.maxMilliseconds = 5'000;
  l.maxCallDepth = 200;
  // These are 512 KiB of stack, 16 Mi string units, 1 Mi array elements and 128 MiB of live
  // strings and arrays.
  l.maxStackBytes = 512 << 10;
  l.maxStringLength = 16 << 20;
  l.maxArrayElements = 1 << 20;
  l.maxMemoryBytes = 128ll << 20;
  return l;
}

// Every field stays 0, which means no limit.
TScriptLimits TScriptLimits::Unlimited() { return TScriptLimits(); }

TScriptEngine::TScriptEngine() : limits_(TScriptLimits::ForRules()) {}
TScriptEngine::~TScriptEngine() = default;

void TScriptEngine::SetLimits(const TScriptLimits& limits) {
  limits_ = limits;
  // Dropping the interpreter makes the next Parse rebuild it with these limits and run the global
  // code again.
  interp_.reset();
}

void TScriptEngine::SetObjectFactory(TObjectFactory factory) {
  factory_ = std::move(factory);
  interp_.reset();
}

void TScriptEngine::AddNamedItem(const std::string& name, TAutoObject* object, bool globalMembers) {
  // A name matching an existing item under CompareText throws before anything is stored.
  for (const TItem& item : items_)
    if (CompareText(FromUtf8(item.name), FromUtf8(name), true) == 0)
      throw EQuorvexError("A Dispatch object with the same name  : " + name + " is already installed.");
  items_.push_back(TItem{name, TRef<TAutoObject>(object), globalMembers});
  interp_.reset();
}

TAutoObject* TScriptEngine::GetNamedItem(const std::string& name) const {
  for (const TItem& item : items_)
    if (CompareText(FromUtf8(item.name), FromUtf8(name), true) == 0) return item.object.get();
  throw EQuorvexError("The requested object is not found : " + name);
}

void TScriptEngine::SetScript(const std::string& text) {
  text_ = text;
  interp_.reset();
}

// Returns 0 until an interpreter exists and again after any setter has discarded it.
std::int64_t TScriptEngine::StepsUsed() const noexcept { return interp_ ? interp_->steps() : 0; }

template <class F>
auto TScriptEngine::Guarded(F&& f) -> decltype(f()) {
  // Values made from here on count on the engine's meter (the interpreter's).
  std::int32_t line = 0, col = 0;
  try {
    return f();
  } catch (const ESyntaxError& e) {
    line = e.line;
    col = e.col;
    throw EScriptError(LanguageCode(e.number), std::string(VbErrorText(e.number)), line, col,
                       LineOf(text_, line));
  } catch (const EVbError& e) {
    // A runtime error that carries no line of its own takes the interpreter's current position.
    line = e.line ? e.line : (interp_ ? interp_->currentLine() : 0);
    col = e.line ? e.col : (interp_ ? interp_->currentColumn() : 0);
    throw EScriptError(LanguageCode(e.number), e.description, line, col, LineOf(text_, line));
  } catch (const ELimitError& e) {
    std::int32_t code;
    std::string text;
    TLimit limit;
    // Steps and time share 0x80004004 and differ only in text and limit. Every kind not listed is
    // reported as the memory limit.
    switch (e.kind) {
      case TLimitKind::Steps:
        code = static_cast<std::int32_t>(0x80004004);
        text = "Script stopped: step limit exceeded";
        limit = TLimit::Steps;
        break;
      case TLimitKind::Time:
        code = static_cast<std::int32_t>(0x80004004);
        text = "Script stopped: time limit exceeded";
        limit = TLimit::Time;
        break;
      case TLimitKind::CallDepth:
        code = LanguageCode(28);
        text = std::string(VbErrorText(28));
        limit = TLimit::CallDepth;
        break;
      case TLimitKind::StringSize:
        code = LanguageCode(14);
        text = std::string(VbErrorText(14));
        limit = TLimit::StringSize;
        break;
      case TLimitKind::ArraySize:
        code = LanguageCode(7);
        text = std::string(VbErrorText(7));
        limit = TLimit::ArraySize;
        break;
      default:
        code = LanguageCode(7);
        text = std::string(VbErrorText(7));
        limit = TLimit::Memory;
        break;
    }
    line = interp_ ? interp_->currentLine() : 0;
    col = interp_ ? interp_->currentColumn() : 0;
    throw EScriptError(code, text, line, col, LineOf(text_, line), limit);
  } catch (const std::bad_alloc&) {
    line = interp_ ? interp_->currentLine() : 0;
    throw EScriptError(LanguageCode(7), std::string(VbErrorText(7)), line, 0, LineOf(text_, line),
                       TLimit::Memory);
  }
}

void TScriptEngine::Parse() {
  // Once built, the interpreter is reused until a setter resets it.
  if (interp_) return;
  Guarded([&] {
    ustring source = FromUtf8(text_);
    std::unique_ptr<TProgram> prog = ParseProgram(source, 128);
    std::vector<TNamedItem> items;
    for (const TItem& item : items_) items.push_back(TNamedItem{FromUtf8(item.name), item.object, item.globalMembers});
    // The interpreter is stored only after parsing succeeded, so after a syntax error the next
    // call parses again and throws again.
    interp_ = std::make_unique<TInterp>(std::move(prog), std::move(items), limits_, factory_);
  });
}

void TScriptEngine::Run() {
  Parse();
  // The global code runs at most once per interpreter.
  if (interp_->ranGlobal) return;
  Guarded([&] {
    // The meter scope covers just this execution, so the limits count from this call.
    TMeterScope meter(interp_->meter());
    interp_->StartCall();
    interp_->RunGlobal();
  });
}

bool TScriptEngine::HasFunction(const std::string& name) {
  Parse();
  return interp_->program().FindProc(FromUtf8(name)) != nullptr;
}

TVariant TScriptEngine::CallFunction(const std::string& name) {
  Parse();
  const TProc* proc = interp_->program().FindProc(FromUtf8(name));
  // Checked before Run, so an undefined name fails without running the global code.
  if (!proc) throw EQuorvexError("Requested function : " + name + " isn't defined");
  Run();
  return Guarded([&] {
    TMeterScope meter(interp_->meter());
    interp_->StartCall();
    // Running the procedure and converting its result both stay inside Guarded, so a failure in
    // either becomes an EScriptError.
    TValue r = interp_->CallByName(*proc);
    return ToVariant(r);
  });
}

}  // namespace qv::script
