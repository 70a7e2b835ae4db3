// The tree-walking interpreter behind TScriptEngine (internal).
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "automation/Dispatch.h"
#include "script/Ast.h"
#include "script/Native.h"
#include "script/Script.h"
#include "script/Value.h"

namespace qv::script {

class TErrObject;
class TInterp;
class TScriptObject;

// The tie between an interpreter and the objects it made that may outlive
// it (instances of the script's classes, GetRef's procedure references).
struct TInterpLink {
  TInterp* in = nullptr;  // cleared when the interpreter goes
  std::vector<TScriptObject*> live;  // instances alive (cycles are broken at the end)
};

enum class Flow : std::uint8_t { Normal, ExitDo, ExitFor, ExitProc };

struct TFrame {
  const TProc* proc = nullptr;
  TValue** slots = nullptr;
  bool resumeNext = false;
  TScriptObject* me = nullptr;  // a method's object (held by the call)
  std::size_t withBase = 0;     // the frame's With objects are those above this in the engine's stack
};

struct TNamedItem {
  ustring name;
  TRef<TAutoObject> object;
  bool globalMembers = false;
};

// Built-in functions and constants of the language.
struct TBuiltinInfo {
  const char* name;
  std::int16_t minArgs, maxArgs;
};
std::int32_t FindBuiltin(ustring_view name);
const TBuiltinInfo& BuiltinInfo(std::int32_t id);

class TInterp {
 public:
  TInterp(std::unique_ptr<TProgram> prog, std::vector<TNamedItem> items,
          const TScriptLimits& limits, TObjectFactory factory);
  ~TInterp();

  TProgram& program() { return *prog_; }
  void RunGlobal();
  TValue CallByName(const TProc& proc);
  bool ranGlobal = false;

  // Per-call accounting (set by the engine around each call).
  void StartCall();
  std::int64_t steps() const { return steps_; }
  TMeter* meter() { return meter_; }
  char* stackBase = nullptr;
  std::int64_t stackLimit = 0;

  // Used by the built-ins and objects.
  TErrObject& err() { return *err_; }
  TValue CreateObject(const ustring& progId);
  float rndLast = 0;
  std::uint32_t rndSeed = 0x50000;

  // Execute, ExecuteGlobal and Eval: a text run in the engine, under its limits.
  enum class TextKind : std::uint8_t { Execute, ExecuteGlobal, Eval };
  TValue RunText(TextKind kind, const TValue& text);
  // GetRef: a reference to a Sub or Function of the script.
  TValue GetRef(const TValue& name);
  // Calls from the engine's objects (possibly made by a host after the run).
  TValue CallMember(TScriptObject* so, std::int32_t id, TMemberKind kind, std::span<TValue> args,
                    const TValue* putValue, std::span<TExpr*> argExprs, bool isSet);
  TValue CallFromOutside(TScriptObject* so, const TProc* proc, std::int32_t member, TMemberKind kind,
                         std::span<TValue> args);
  // An object losing its last reference: its Class_Terminate is queued and
  // runs before the next statement (never inside the operation that let go).
  void Terminate(TScriptObject* so) noexcept;
  void RunTerminates();
  bool running() const { return frame_ != nullptr; }
  const std::shared_ptr<TInterpLink>& link() const { return link_; }

  std::int32_t currentLine() const { return cur_ ? cur_->line : 0; }
  std::int32_t currentColumn() const { return cur_ ? cur_->col : 0; }

  // One step; every so often (and at once when a Class_Terminate is queued)
  // the limits are checked and queued terminates run.
  void Tick() {
    if (++steps_ >= nextCheck_) [[unlikely]] SlowCheck();
  }

 private:
  void Bind();
  void BindProc(TProc& proc, bool isMain);
  void BindBlock(const TBlock& b, TProc& proc, bool isMain);
  void BindExpr(TExpr* e, TProc& proc, bool isMain, bool callee, bool declare);
  void ResolveName(TExpr* e, TProc& proc, bool isMain, bool callee, bool declare);

  void SlowCheck();
  void CheckStack();

  Flow ExecBlock(const TBlock& b);
  Flow Exec(TStmt* s);
  Flow ExecIf(TStmt* s);
  Flow ExecFor(TStmt* s);
  Flow ExecForEach(TStmt* s);
  Flow ExecDo(TStmt* s);
  Flow ExecSelect(TStmt* s);
  void ExecAssign(TStmt* s, bool isSet);
  void ExecReDim(TStmt* s);
  void ExecErase(TStmt* s);
  bool Condition(TExpr* e);
  void Caught(EVbError& e, const TStmt* s);

  TValue Eval(TExpr* e);
  TValue EvalBinary(TExpr* e);
  TValue EvalDirect(TExpr* e);
  [[gnu::noinline]] TValue EvalBinaryValues(TExpr* e);
  [[gnu::noinline]] TValue EvalChain(TExpr* e);
  const TValue* Peek(const TExpr* e) const;
  TValue EvalName(TExpr* e);
  TValue EvalCall(TExpr* e, TMemberKind kind);
  TValue EvalMember(TExpr* e, TMemberKind kind, const TValue* putValue, bool isSet = false);
  TValue CallValue(const TValue& target, std::span<TValue> args, TMemberKind kind,
                   const TValue* putValue, TExpr* site);
  TValue InvokeObject(TAutoObject* obj, TExpr* site, const std::string& name, TMemberKind kind,
                      std::span<TValue> args, const TValue* putValue,
                      std::span<TExpr*> argExprs, bool isSet = false);
  TValue CallProc(const TProc& proc, std::span<TExpr*> args, TExpr*) { return Call(proc, nullptr, args, {}, nullptr); }
  // The general call: arguments from `values` when given (ByRef still binds
  // to the variables among `exprs`), else evaluated from `exprs`; `extra` is
  // a Property Let/Set's value; `me` the object of a method.
  TValue Call(const TProc& proc, TScriptObject* me, std::span<TExpr*> exprs, std::span<TValue> values,
              const TValue* extra);
  static constexpr std::size_t kFrameInline = 12;
  TValue CallPlain(const TProc& proc, std::span<TExpr*> exprs);
  template <bool kPlain>
  TValue CallWith(const TProc& proc, TScriptObject* me, std::span<TExpr*> exprs, std::span<TValue> values,
                  const TValue* extra);
  const TProc& ProcOf(TExpr* name);
  [[gnu::noinline]] TValue CallLarge(const TProc& proc, TScriptObject* me, std::span<TExpr*> exprs,
                                     std::span<TValue> values, const TValue* extra);
  TValue RunFrame(const TProc& proc, TScriptObject* me, std::span<TExpr*> exprs, std::span<TValue> values,
                  const TValue* extra, TValue* vals, TValue** ptrs);
  TValue NewObject(TExpr* e);
  TValue CallMemberByName(TScriptObject* so, TExpr* site, const std::string& name, TMemberKind kind,
                          std::span<TValue> args, const TValue* putValue, std::span<TExpr*> argExprs,
                          bool isSet);
  TValue* FieldRef(TExpr* e);
  // The arrays whose elements a call received ByRef; unlocked when it ends.
  struct TArrLocks {
    TArr* few[4];
    std::size_t n = 0;
    std::vector<TArr*> more;
    TArrLocks() = default;
    TArrLocks(const TArrLocks&) = delete;
    TArrLocks& operator=(const TArrLocks&) = delete;
    ~TArrLocks() {
      for (std::size_t i = 0; i < n; ++i) UnlockArr(few[i]);
      for (TArr* a : more) UnlockArr(a);
    }
  };
  // `arr(i, ...)` as a ByRef argument: the element, its array locked for the
  // call; null when the variable holds no array (the argument is a value).
  [[gnu::noinline]] TValue* ElementRef(TExpr* a, TArrLocks& locks);
  void MidStatement(TExpr* target, const TValue& value);
  void BindClass(TClass& cls);
  void BindChunk(TProgram& chunk, TProc& scope, bool isMain);
  void AddGlobals(std::size_t from);
  TValue CallBuiltin(std::int32_t id, std::span<TExpr*> args, TExpr* site);
  TValue* VarRef(TExpr* name, bool forWrite);
  void Store(TExpr* target, TValue value, bool isSet);
  void EvalArgs(std::span<TExpr*> exprs, TValue* out);

  std::unique_ptr<TProgram> prog_;
  std::vector<TNamedItem> items_;
  TScriptLimits limits_;
  TObjectFactory factory_;
  std::deque<TValue> globals_;  // stable addresses: ExecuteGlobal adds variables while frames point at them
  std::vector<TValue*> globalPtrs_;
  TFrame* frame_ = nullptr;
  TValue** slots_ = nullptr;
  std::uint32_t procGen_ = 1;  // see TExpr::rgen  // frame_->slots, kept with it (one load less per variable)
  TFrame mainFrame_;
  std::int32_t depth_ = 0;
  std::int64_t steps_ = 0;
  const TStmt* cur_ = nullptr;  // the statement running (statements live as long as the engine)
  std::int64_t nextCheck_ = 0;
  std::chrono::steady_clock::time_point deadline_{};
  TMeter* meter_ = nullptr;
  TRef<TErrObject> err_;
  std::shared_ptr<TInterpLink> link_;
  // Texts given to Execute/Eval, kept while their procedures may be called;
  // procedures replaced by ExecuteGlobal are kept too (one may be running).
  std::vector<std::unique_ptr<TProgram>> chunks_;
  std::vector<std::unique_ptr<TProc>> replaced_;
  std::vector<std::unique_ptr<TProc>> scopes_;  // the scopes texts of Execute were bound in
  std::int64_t chunkBytes_ = 0;
  std::vector<TScriptObject*> terminates_;
  std::vector<TValue> with_;  // objects of the open With blocks, all frames  // queued, each holding one reference

  friend TValue CallBuiltinImpl(TInterp& in, std::int32_t id, std::span<TValue> args);
};

TValue CallBuiltinImpl(TInterp& in, std::int32_t id, std::span<TValue> args);

// The engine's own objects.
TRef<TNativeObject> NewDictionary();
TRef<TNativeObject> NewRegExp();

// An instance of a Class of the script.
class TScriptObject : public TNativeObject {
 public:
  TScriptObject(const TClass& cls, std::shared_ptr<TInterpLink> link);
  ~TScriptObject() override;
  std::span<const TNativeMember> Members() const override { return info_->table; }
  std::string_view ClassName() const override { return info_->name8; }
  TValue Invoke(std::int32_t id, TMemberKind kind, std::span<TValue> args) override;
  std::int32_t DefaultMember() const override { return info_->defaultMember; }
  const TInterfaceInfo& Interface() const override;
  TScriptObject* AsScriptObject() override { return this; }
  TInterp* interp() const { return link_->in; }

  const TClass* cls;  // valid while the interpreter lives
  std::vector<TValue> fields;
  bool terminated = false;

 private:
  std::shared_ptr<TClassInfo> info_;
  std::shared_ptr<TInterpLink> link_;
  TMeter* meter_ = nullptr;
  std::int64_t charged_ = 0;
};

// A value's last reference is going (TValue): runs Class_Terminate.
void LastReference(TAutoObject* o) noexcept;

class TErrObject : public TNativeObject {
 public:
  std::span<const TNativeMember> Members() const override;
  std::string_view ClassName() const override { return "ErrObject"; }
  TValue Invoke(std::int32_t id, TMemberKind kind, std::span<TValue> args) override;
  std::int32_t DefaultMember() const override { return 0; }

  void Set(const EVbError& e);
  void Clear();

  std::int32_t number = 0;
  std::string description, source;
};

}  // namespace qv::script
