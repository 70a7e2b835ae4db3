// The syntax tree of a parsed script (internal to the engine).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "script/Native.h"
#include "script/Value.h"

namespace qv::script {

struct TProc;

enum class EK : std::uint8_t {
  Literal,
  Name,     // a bare name
  Call,     // target(args): target is a Name or any other expression
  Member,   // object.name [(args)]
  WithObj,  // the object of the innermost With (the left side of ".name")
  Neg,
  Not,
  Binary,
  New,      // New <class>: a class of the script, or the engine's RegExp
  Me,       // the object whose method is running
};

// What a name stands for, found when the script is bound.
enum class RK : std::uint8_t {
  None,
  Local,       // slot of the procedure's frame
  Global,      // slot of the script's globals
  Proc,        // a Sub or Function of the script
  Builtin,     // a function or constant of the language
  Item,        // a named item
  ItemMember,  // a member of a named item whose members are global
  Undefined,   // not declared under Option Explicit (error 500 when used)
  Field,       // a variable of the class whose method is running (Me's)
  Method,      // a Sub, Function or Property of that class (index into its members)
};

struct TExpr {
  // What the interpreter reads on every evaluation comes first (one cache line).
  EK kind = EK::Literal;
  BinOp op = BinOp::Add;
  bool literal = false;  // a constant written in the script (for comparisons)
  bool parens = false;   // Call/Member: arguments in parentheses
  bool inParens = false; // the expression itself was written in parentheses
  // Binding of a Name (and of the callee Name of a Call).
  RK rk = RK::None;
  bool rconst = false;  // a Const: cannot be assigned
  std::int32_t ridx = -1;
  TExpr* target = nullptr;  // Call: callee; Member: object; Neg/Not: operand; Binary: left
  TExpr* right = nullptr;   // Binary: right
  // A Proc name: the procedure found last and the engine's generation of
  // procedures then (ExecuteGlobal replacing one starts a new generation).
  const TProc* rproc = nullptr;
  std::uint32_t rgen = 0;
  std::int32_t line = 0, col = 0;
  TValue value;          // Literal
  std::vector<TExpr*> args;
  ustring name;          // Name, Member
  std::string name8;     // UTF-8 name for late binding
  std::int32_t rdisp = 0;

  // Member lookup cache: the member table seen last and the member id in it.
  const void* cacheKey = nullptr;
  std::int32_t cacheId = 0;
};

struct TStmt;
using TBlock = std::vector<TStmt*>;

enum class SK : std::uint8_t {
  Assign,
  Set,
  Call,
  If,
  For,
  ForEach,
  Do,
  While,
  Select,
  Exit,
  ReDim,
  Erase,
  OnErrorResumeNext,
  OnErrorGoto0,
  With,
  Nop,
};

enum class ExitKind : std::uint8_t { Do, For, Function, Sub, Property };
enum class DoKind : std::uint8_t { Forever, PreWhile, PreUntil, PostWhile, PostUntil };

struct TStmt {
  SK kind = SK::Nop;
  std::int32_t line = 0, col = 0;
  TExpr* target = nullptr;  // Assign/Set: left side; Call: the call; For/ForEach: variable; With: object
  TExpr* value = nullptr;   // Assign/Set: right side; For: start; ForEach: collection; Do/While: condition; Select: test
  TExpr* to = nullptr;      // For
  TExpr* step = nullptr;    // For (nullptr: 1)
  std::vector<TExpr*> exprs;           // ReDim / Erase targets (ReDim: Call nodes with the bounds)
  std::vector<TExpr*> conds;           // If: one per Then block
  std::vector<TBlock> blocks;          // If: Then blocks then Else; loops, With: body; Select: one per Case
  std::vector<std::vector<TExpr*>> cases;  // Select: values of each Case (empty list: Case Else)
  bool hasElse = false;
  bool preserve = false;   // ReDim Preserve
  bool appendSelf = false; // Assign of the form x = x & y (appended in place)
  ExitKind exitKind = ExitKind::Do;
  DoKind doKind = DoKind::Forever;
};

struct TLocalDecl {
  ustring name;
  bool isConst = false;
  TExpr* constValue = nullptr;             // Const
  std::vector<std::int32_t> dims;          // Dim a(3, 4): fixed array
  bool dynamicArray = false;               // Dim a()
  bool declared = false;                   // by Dim/Const (not an implicit variable)
  bool isPublic = true;                    // a class's variable: Public (or Dim) / Private
};

struct TParamDecl {
  ustring name;
  bool byRef = true;
};

enum class ProcKind : std::uint8_t { Sub, Function, PropertyGet, PropertyLet, PropertySet };

struct TClass;

struct TProc {
  ustring name;
  std::string name8;
  bool isFunction = false;  // has a result: Function and Property Get
  ProcKind kind = ProcKind::Sub;
  bool isPublic = true;
  bool isDefault = false;
  const TClass* cls = nullptr;  // the class of a method
  std::int32_t line = 0, col = 0;
  std::vector<TParamDecl> params;
  TBlock body;
  // Slots: 0 is the result of a Function, then the parameters, then locals.
  std::vector<TLocalDecl> locals;
  bool needsInit = false;  // some local is an array or a Const (set when bound)
};

// What outlives the engine of a class: the late-bound view of its objects,
// which a host may hold after the script ended.
struct TClassInfo {
  std::string name8;
  std::vector<std::string> names;     // member names (the table's views point here)
  std::vector<TNativeMember> table;   // the public members; id = index of the member
  std::int32_t defaultMember = -1;
  std::unique_ptr<TInterfaceInfo> iface;  // built on first use from outside
};

// A name of a class: one variable, or the procedures sharing it (a method,
// or the Get / Let / Set of a property).
struct TClassMember {
  ustring name;
  std::string name8;
  bool isPublic = true;
  std::int32_t field = -1;
  const TProc* method = nullptr;  // Sub or Function
  const TProc* get = nullptr;
  const TProc* let = nullptr;
  const TProc* set = nullptr;
};

struct TClass {
  ustring name;
  std::string name8;
  std::int32_t line = 0, col = 0;
  std::vector<TLocalDecl> fields;
  std::vector<std::unique_ptr<TProc>> procs;
  std::vector<TClassMember> members;
  const TProc* initialize = nullptr;  // Class_Initialize
  const TProc* terminate = nullptr;   // Class_Terminate
  std::shared_ptr<TClassInfo> info;   // made when the script is bound
  std::int32_t FindMember(ustring_view name) const;
};

struct TProgram {
  bool optionExplicit = false;
  TProc main;  // the global code; its locals are the script's globals
  std::vector<std::unique_ptr<TProc>> procs;
  std::vector<std::unique_ptr<TClass>> classes;
  TExpr* expression = nullptr;  // a text parsed for Eval
  std::vector<ustring> lines;  // source lines (for error texts)
  std::deque<TExpr> exprPool;
  std::deque<TStmt> stmtPool;
  bool bound = false;

  TExpr* NewExpr() { return &exprPool.emplace_back(); }
  TStmt* NewStmt() { return &stmtPool.emplace_back(); }
  const TProc* FindProc(ustring_view name) const;
  const TClass* FindClass(ustring_view name) const;
};

// Parses a script (EScriptSyntax on the first error). `maxNesting` bounds
// the depth of nested expressions and blocks.
struct ESyntaxError {
  std::int32_t number;  // 1002 ...
  std::int32_t line, col;
};
std::unique_ptr<TProgram> ParseProgram(ustring_view source, std::int32_t maxNesting);
// A text given to Execute/ExecuteGlobal (statements and declarations) or to
// Eval (one expression, kept in `expression`). `allowMe`: run inside a method.
std::unique_ptr<TProgram> ParseDynamic(ustring_view source, std::int32_t maxNesting, bool expression,
                                       bool allowMe);

}  // namespace qv::script
