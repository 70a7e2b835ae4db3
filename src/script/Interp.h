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

enum class Flow : std::uint8_t { Normal, ExitDo, ExitFor, ExitProc };

struct TFrame {
  const TProc* proc = nullptr;
  TValue** slots = nullptr;
  bool resumeNext = false;
  std::vector<TValue> with;  // objects of the open With blocks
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

  std::int32_t currentLine() const { return curLine_; }
  std::int32_t currentColumn() const { return curCol_; }

  void Tick() {
    if (++steps_ >= nextCheck_) SlowCheck();
  }

 private:
  void Bind();
  void BindProc(TProc& proc, bool isMain);
  void BindBlock(const TBlock& b, TProc& proc, bool isMain);
  void BindExpr(TExpr* e, TProc& proc, bool isMain, bool callee, bool declare);
  void ResolveName(TExpr* e, TProc& proc, bool isMain, bool callee, bool declare);
  bool CallsProc(const TExpr* e) const;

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
  const TValue* Peek(const TExpr* e) const;
  TValue EvalName(TExpr* e);
  TValue EvalCall(TExpr* e, TMemberKind kind);
  TValue EvalMember(TExpr* e, TMemberKind kind, const TValue* putValue);
  TValue CallValue(const TValue& target, std::span<TValue> args, TMemberKind kind,
                   const TValue* putValue, TExpr* site);
  TValue InvokeObject(TAutoObject* obj, TExpr* site, const std::string& name, TMemberKind kind,
                      std::span<TValue> args, const TValue* putValue,
                      std::span<TExpr*> argExprs);
  TValue CallProc(const TProc& proc, std::span<TExpr*> args, TExpr* site);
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
  TFrame mainFrame_;
  std::int32_t depth_ = 0;
  std::int64_t steps_ = 0;
  std::int32_t curLine_ = 0, curCol_ = 0;
  std::int64_t nextCheck_ = 0;
  std::chrono::steady_clock::time_point deadline_{};
  TMeter* meter_ = nullptr;
  TRef<TErrObject> err_;

  friend TValue CallBuiltinImpl(TInterp& in, std::int32_t id, std::span<TValue> args);
};

TValue CallBuiltinImpl(TInterp& in, std::int32_t id, std::span<TValue> args);

// The engine's own objects.
TRef<TNativeObject> NewDictionary();
TRef<TNativeObject> NewRegExp();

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
