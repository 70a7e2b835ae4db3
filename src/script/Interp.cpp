#include "script/Interp.h"

#include <pthread.h>

#include <algorithm>
#include <climits>

#include "automation/EnumVariant.h"

namespace qv::script {

namespace {

bool SameName(ustring_view a, ustring_view b) { return CompareText(a, b, true) == 0; }

bool IsIntType(const TValue& v) {
  return v.type() == VT::Integer || v.type() == VT::Long || v.type() == VT::Byte;
}
std::int64_t IntVal(const TValue& v) {
  switch (v.type()) {
    case VT::Byte: return v.by();
    case VT::Integer: return v.i2();
    default: return v.i4();
  }
}
int IntRank(const TValue& v) {
  return v.type() == VT::Byte ? 1 : (v.type() == VT::Integer ? 2 : 3);
}
[[gnu::always_inline]] inline TValue FitInt(std::int64_t r, int rank) {
  if (rank <= 1 && r >= 0 && r <= 255) return TValue::Byte(static_cast<std::uint8_t>(r));
  if (rank <= 2 && r >= -32768 && r <= 32767) return TValue::Int(static_cast<std::int16_t>(r));
  if (r >= INT32_MIN && r <= INT32_MAX) return TValue::Long(static_cast<std::int32_t>(r));
  return TValue::Double(static_cast<double>(r));
}

// The language's number of an error code raised by an object.
std::int32_t NumberOfCode(std::int32_t code) {
  std::uint32_t u = static_cast<std::uint32_t>(code);
  if ((u & 0xFFFF0000u) == 0x800A0000u) return static_cast<std::int32_t>(u & 0xFFFF);
  return code;
}

[[noreturn]] void RethrowObjectError() {
  try {
    throw;
  } catch (const EQuorvexError& x) {
    throw EVbError{NumberOfCode(x.code()), x.message(), x.source(), 0, 0};
  } catch (const EVbError&) {
    throw;
  } catch (const ELimitError&) {
    throw;
  } catch (const std::bad_alloc&) {
    ThrowVb(7);
  } catch (const std::exception& x) {
    throw EVbError{static_cast<std::int32_t>(0x8000FFFF), x.what(), "Quorvex", 0, 0};
  }
}

// Argument values of one call: inline for the common few.
class TArgBuffer {
 public:
  explicit TArgBuffer(std::size_t n) : n_(n) {
    if (n > kInline) big_.resize(n);
  }
  TValue* data() { return n_ > kInline ? big_.data() : small_; }
  std::span<TValue> span() { return {data(), n_}; }
  void push(TValue v) {  // one more (a put's value)
    if (n_ < kInline) {
      small_[n_++] = std::move(v);
      return;
    }
    if (n_ == kInline) big_.assign(std::make_move_iterator(small_), std::make_move_iterator(small_ + kInline));
    big_.push_back(std::move(v));
    ++n_;
  }

 private:
  static constexpr std::size_t kInline = 6;
  TValue small_[kInline];
  std::vector<TValue> big_;
  std::size_t n_;
};

char* ThreadStackLow() {
  thread_local char* low = [] {
    char* result = nullptr;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) result = static_cast<char*>(addr);
      pthread_attr_destroy(&attr);
    }
    return result;
  }();
  return low;
}

}  // namespace

// ---- Construction and binding ----------------------------------------------------------

TInterp::TInterp(std::unique_ptr<TProgram> prog, std::vector<TNamedItem> items,
                 const TScriptLimits& limits, TObjectFactory factory)
    : prog_(std::move(prog)), items_(std::move(items)), limits_(limits), factory_(std::move(factory)) {
  meter_ = new TMeter;
  meter_->limit = limits_.maxMemoryBytes;
  meter_->maxStringLength = limits_.maxStringLength;
  meter_->maxArrayElements = limits_.maxArrayElements;
  err_ = TRef<TErrObject>(new TErrObject);
  link_ = std::make_shared<TInterpLink>();
  link_->in = this;
  Bind();
}

TInterp::~TInterp() {
  // Objects the globals hold run their Class_Terminate while the engine can
  // still run code (under its limits, errors ignored).
  if (!link_->live.empty() && !frame_) {
    try {
      TMeterScope meter(meter_);
      StartCall();
      frame_ = &mainFrame_;
      slots_ = mainFrame_.slots;
      for (TValue& g : globals_) TValue gone(std::move(g));
      RunTerminates();
    } catch (...) {
    }
    frame_ = nullptr;
    slots_ = nullptr;
  }
  for (TScriptObject* so : terminates_) so->Release();  // left by a limit: no more code runs
  terminates_.clear();
  link_->in = nullptr;
  // Values go before the meter they are counted on.
  with_.clear();
  globals_.clear();
  // Objects that reference each other are freed by emptying them.
  std::vector<TRef<TScriptObject>> keep;
  for (TScriptObject* o : link_->live) keep.emplace_back(o);
  for (auto& o : keep) std::vector<TValue>().swap(o->fields);
  keep.clear();
  if (chunkBytes_) meter_->Refund(chunkBytes_);
  meter_->Release();
}

void TInterp::Bind() {
  for (auto& c : prog_->classes) BindClass(*c);
  BindProc(prog_->main, true);
  for (auto& p : prog_->procs) BindProc(*p, false);
  globals_.resize(prog_->main.locals.size());
  globalPtrs_.resize(globals_.size());
  for (std::size_t i = 0; i < globals_.size(); ++i) globalPtrs_[i] = &globals_[i];
  mainFrame_.proc = &prog_->main;
  mainFrame_.slots = globalPtrs_.data();
  prog_->bound = true;
}

// Members of a class (variables, then procedures grouped by name), its
// late-bound table, then its procedures bound.
void TInterp::BindClass(TClass& cls) {
  cls.members.clear();
  for (std::size_t i = 0; i < cls.fields.size(); ++i) {
    TClassMember m;
    m.name = cls.fields[i].name;
    m.name8 = ToUtf8(m.name);
    m.isPublic = cls.fields[i].isPublic;
    m.field = static_cast<std::int32_t>(i);
    cls.members.push_back(std::move(m));
  }
  auto info = std::make_shared<TClassInfo>();
  info->name8 = cls.name8;
  for (auto& p : cls.procs) {
    std::int32_t id = cls.FindMember(p->name);
    if (id < 0) {
      TClassMember m;
      m.name = p->name;
      m.name8 = p->name8;
      m.isPublic = p->isPublic;
      cls.members.push_back(std::move(m));
      id = static_cast<std::int32_t>(cls.members.size() - 1);
    }
    TClassMember& m = cls.members[static_cast<std::size_t>(id)];
    if (p->isPublic) m.isPublic = true;
    switch (p->kind) {
      case ProcKind::Sub:
      case ProcKind::Function: m.method = p.get(); break;
      case ProcKind::PropertyGet: m.get = p.get(); break;
      case ProcKind::PropertyLet: m.let = p.get(); break;
      case ProcKind::PropertySet: m.set = p.get(); break;
    }
    if (p->isDefault) info->defaultMember = id;
    if (p->kind == ProcKind::Sub && SameName(p->name, u"Class_Initialize")) cls.initialize = p.get();
    if (p->kind == ProcKind::Sub && SameName(p->name, u"Class_Terminate")) cls.terminate = p.get();
  }
  for (const TClassMember& m : cls.members) info->names.push_back(m.name8);
  for (std::size_t i = 0; i < cls.members.size(); ++i) {
    const TClassMember& m = cls.members[i];
    if (!m.isPublic) continue;
    TNativeMember nm{info->names[i], static_cast<std::int32_t>(i), false, false, false, 0};
    if (m.field >= 0) {
      nm.get = nm.put = true;
    } else {
      const TProc* any = m.method ? m.method : (m.get ? m.get : (m.let ? m.let : m.set));
      nm.get = m.get != nullptr || (m.method && m.method->isFunction);
      nm.put = m.let != nullptr || m.set != nullptr;
      nm.method = m.method != nullptr;
      nm.maxArgs = static_cast<std::int32_t>(any->params.size()) -
                   (m.method || m.get ? 0 : 1);
    }
    info->table.push_back(nm);
  }
  cls.info = std::move(info);
  for (auto& p : cls.procs) BindProc(*p, false);
}

void TInterp::BindProc(TProc& proc, bool isMain) {
  for (std::size_t i = 0; i < proc.locals.size(); ++i)
    if (proc.locals[i].constValue) BindExpr(proc.locals[i].constValue, proc, isMain, false, false);
  BindBlock(proc.body, proc, isMain);
  for (const TLocalDecl& d : proc.locals)
    if (!d.dims.empty() || d.dynamicArray || d.isConst) proc.needsInit = true;
}

void TInterp::BindBlock(const TBlock& block, TProc& proc, bool isMain) {
  auto expr = [&](TExpr* e) {
    if (e) BindExpr(e, proc, isMain, false, false);
  };
  for (TStmt* s : block) {
    switch (s->kind) {
      case SK::Assign:
      case SK::Set:
        expr(s->target);
        expr(s->value);
        // (The right side may call code that changes the variable: the
        // append pins the text it read first, see ExecAssign.)
        if (s->appendSelf && !((s->target->rk == RK::Local || s->target->rk == RK::Global) && !s->target->rconst))
          s->appendSelf = false;
        break;
      case SK::Call:
        if (s->target->kind == EK::Name)
          ResolveName(s->target, proc, isMain, true, false);
        else
          expr(s->target);
        break;
      case SK::ReDim:
        for (TExpr* c : s->exprs) {
          ResolveName(c->target, proc, isMain, false, true);
          for (TExpr* a : c->args) expr(a);
        }
        break;
      case SK::Erase:
        for (TExpr* e : s->exprs) expr(e);
        break;
      default:
        expr(s->target);
        expr(s->value);
        expr(s->to);
        expr(s->step);
        for (TExpr* c : s->conds) expr(c);
        for (auto& list : s->cases)
          for (TExpr* c : list) expr(c);
        break;
    }
    for (const TBlock& b : s->blocks) BindBlock(b, proc, isMain);
  }
}

void TInterp::BindExpr(TExpr* e, TProc& proc, bool isMain, bool callee, bool declare) {
  switch (e->kind) {
    case EK::Name:
      ResolveName(e, proc, isMain, callee, declare);
      break;
    case EK::Call:
      if (e->target->kind == EK::Name)
        ResolveName(e->target, proc, isMain, true, false);
      else
        BindExpr(e->target, proc, isMain, false, false);
      for (TExpr* a : e->args) BindExpr(a, proc, isMain, false, false);
      break;
    case EK::Member:
      BindExpr(e->target, proc, isMain, false, false);
      for (TExpr* a : e->args) BindExpr(a, proc, isMain, false, false);
      break;
    case EK::Neg:
    case EK::Not:
      BindExpr(e->target, proc, isMain, false, false);
      break;
    case EK::Binary: {
      TExpr* left = e;
      std::vector<TExpr*> rights;
      while (left->kind == EK::Binary) {
        rights.push_back(left->right);
        left = left->target;
      }
      BindExpr(left, proc, isMain, false, false);
      for (std::size_t k = rights.size(); k-- > 0;) BindExpr(rights[k], proc, isMain, false, false);
      break;
    }
    default:
      break;
  }
}

void TInterp::ResolveName(TExpr* e, TProc& proc, bool isMain, bool callee, bool declare) {
  const ustring& n = e->name;
  if (!isMain) {
    if (proc.isFunction && !callee && SameName(n, proc.name)) {
      e->rk = RK::Local;
      e->ridx = 0;
      return;
    }
    for (std::size_t i = 0; i < proc.params.size(); ++i)
      if (SameName(n, proc.params[i].name)) {
        e->rk = RK::Local;
        e->ridx = static_cast<std::int32_t>(1 + i);
        return;
      }
    for (std::size_t j = 0; j < proc.locals.size(); ++j)
      if (SameName(n, proc.locals[j].name)) {
        e->rk = RK::Local;
        e->rconst = proc.locals[j].isConst;
        e->ridx = static_cast<std::int32_t>(1 + proc.params.size() + j);
        return;
      }
    if (proc.cls) {
      std::int32_t id = proc.cls->FindMember(n);
      if (id >= 0) {
        const TClassMember& m = proc.cls->members[static_cast<std::size_t>(id)];
        e->rk = m.field >= 0 ? RK::Field : RK::Method;
        e->ridx = m.field >= 0 ? m.field : id;
        return;
      }
    }
  }
  TProc& main = prog_->main;
  for (std::size_t j = 0; j < main.locals.size(); ++j)
    if (SameName(n, main.locals[j].name)) {
      e->rk = RK::Global;
      e->rconst = main.locals[j].isConst;
      e->ridx = static_cast<std::int32_t>(j);
      return;
    }
  for (std::size_t j = 0; j < prog_->procs.size(); ++j)
    if (SameName(n, prog_->procs[j]->name)) {
      e->rk = RK::Proc;
      e->ridx = static_cast<std::int32_t>(j);
      return;
    }
  for (std::size_t j = 0; j < items_.size(); ++j)
    if (SameName(n, items_[j].name)) {
      e->rk = RK::Item;
      e->ridx = static_cast<std::int32_t>(j);
      return;
    }
  std::int32_t b = FindBuiltin(n);
  if (b >= 0) {
    e->rk = RK::Builtin;
    e->ridx = b;
    return;
  }
  for (std::size_t j = 0; j < items_.size(); ++j) {
    if (!items_[j].globalMembers || !items_[j].object) continue;
    TAutoObject* o = items_[j].object.get();
    if (auto* nat = dynamic_cast<TNativeObject*>(o)) {
      std::int32_t id = nat->FindMember(n);
      if (id >= 0) {
        e->rk = RK::ItemMember;
        e->ridx = static_cast<std::int32_t>(j);
        e->cacheKey = nat->Members().data();
        e->cacheId = id;
        return;
      }
      continue;
    }
    TDispId id = o->Interface().GetIDsOfNames(e->name8);
    if (id != kDispIdUnknown) {
      e->rk = RK::ItemMember;
      e->ridx = static_cast<std::int32_t>(j);
      e->cacheKey = &o->Interface();
      e->cacheId = id;
      return;
    }
  }
  if (prog_->optionExplicit && !declare) {
    e->rk = RK::Undefined;
    return;
  }
  // An implicit variable of the procedure (or of the script).
  TLocalDecl d;
  d.name = n;
  if (isMain) {
    main.locals.push_back(std::move(d));
    e->rk = RK::Global;
    e->ridx = static_cast<std::int32_t>(main.locals.size() - 1);
  } else {
    proc.locals.push_back(std::move(d));
    e->rk = RK::Local;
    e->ridx = static_cast<std::int32_t>(proc.params.size() + proc.locals.size());
  }
}

// ---- Limits -------------------------------------------------------------------------------

void TInterp::StartCall() {
  steps_ = 0;
  nextCheck_ = 256;
  if (limits_.maxSteps > 0) nextCheck_ = std::min<std::int64_t>(nextCheck_, limits_.maxSteps + 1);
  if (!terminates_.empty()) nextCheck_ = 0;  // left from before: they run first
  if (limits_.maxMilliseconds > 0)
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits_.maxMilliseconds);
  // The machine stack this call may use: what the thread has left (less a
  // margin for the objects the script calls), at most the configured amount.
  char* here = static_cast<char*>(__builtin_frame_address(0));
  stackBase = here;
  std::int64_t available = INT64_MAX;
  if (char* low = ThreadStackLow()) available = (here - low) - (256 << 10);
  std::int64_t want = limits_.maxStackBytes > 0 ? limits_.maxStackBytes : INT64_MAX;
  // Too little left (deliveries nested by scripts): the script stops with
  // "Out of stack space" at its first call instead of overflowing the thread.
  stackLimit = std::min(available, want);
  if (stackLimit < (16 << 10)) stackLimit = 0;
}

void TInterp::SlowCheck() {
  if (limits_.maxSteps > 0 && steps_ > limits_.maxSteps) throw ELimitError{TLimitKind::Steps};
  if (limits_.maxMilliseconds > 0 && std::chrono::steady_clock::now() > deadline_)
    throw ELimitError{TLimitKind::Time};
  nextCheck_ = steps_ + 256;
  if (limits_.maxSteps > 0) nextCheck_ = std::min<std::int64_t>(nextCheck_, limits_.maxSteps + 1);
  if (!terminates_.empty() && frame_) {
    // Before the next statement; errors are reported at that statement.
    const TStmt* at = cur_;
    RunTerminates();
    cur_ = at;
  }
}

void TInterp::CheckStack() {
  char* here = static_cast<char*>(__builtin_frame_address(0));
  if (stackBase && stackBase - here > stackLimit) throw ELimitError{TLimitKind::CallDepth};
}

// ---- Running ----------------------------------------------------------------------------------

namespace {
// Makes `f` the running frame (and its slots the cached ones) for a scope.
struct TFrameScope {
  TFrame*& slot;
  TValue**& slots;
  TFrame* saved;
  std::int32_t& depth;
  TFrameScope(TFrame*& s, TValue**& sl, TFrame* f, std::int32_t& d) : slot(s), slots(sl), saved(s), depth(d) {
    slot = f;
    slots = f->slots;
    ++depth;
  }
  ~TFrameScope() {
    slot = saved;
    slots = saved ? saved->slots : nullptr;
    --depth;
  }
};

template <class F>
void InitLocals(const TProc& proc, TValue** slots, std::size_t base, F&& eval) {
  if (!proc.needsInit) return;
  for (std::size_t j = 0; j < proc.locals.size(); ++j) {
    const TLocalDecl& d = proc.locals[j];
    if (!d.dims.empty()) *slots[base + j] = TValue::NewArray(d.dims, true);
    else if (d.dynamicArray) *slots[base + j] = TValue::NewArray({});
    else if (d.isConst) *slots[base + j] = eval(d.constValue);
  }
}
}  // namespace

void TInterp::RunGlobal() {
  ranGlobal = true;
  TFrameScope scope(frame_, slots_, &mainFrame_, depth_);
  InitLocals(prog_->main, mainFrame_.slots, 0, [this](TExpr* e) { return Eval(e); });
  ExecBlock(prog_->main.body);
  RunTerminates();
}

TValue TInterp::CallByName(const TProc& proc) {
  TFrameScope scope(frame_, slots_, &mainFrame_, depth_);
  --depth_;  // the outer frame does not count
  struct Undo {
    std::int32_t& d;
    ~Undo() { ++d; }
  } undo{depth_};
  TValue r = CallProc(proc, {}, nullptr);
  RunTerminates();
  return r;
}

[[gnu::always_inline]] inline TValue TInterp::RunFrame(const TProc& proc, TScriptObject* me, std::span<TExpr*> exprs,
                                std::span<TValue> values, const TValue* extra, TValue* vals, TValue** ptrs) {
  const std::size_t np = proc.params.size();
  const std::size_t given = values.empty() ? exprs.size() : values.size();
  TArrLocks locks;  // ends after the frame, also when the call throws
  for (std::size_t i = 0; i < given; ++i) {
    TExpr* a = i < exprs.size() ? exprs[i] : nullptr;
    if (a && proc.params[i].byRef && a->kind == EK::Name && !a->inParens &&
        (a->rk == RK::Local || a->rk == RK::Global || a->rk == RK::Field) && !a->rconst) {
      ptrs[1 + i] = a->rk == RK::Local    ? slots_[a->ridx]
                    : a->rk == RK::Global ? globalPtrs_[static_cast<std::size_t>(a->ridx)]
                                          : FieldRef(a);
    } else if (a && a->kind == EK::Call && values.empty() && proc.params[i].byRef && !a->inParens) {
      TValue* el = ElementRef(a, locks);
      if (el) ptrs[1 + i] = el;
      else vals[1 + i] = Eval(a);
    } else if (!values.empty()) {
      vals[1 + i] = std::move(values[i]);
    } else {
      vals[1 + i] = Eval(a);
    }
  }
  if (extra) vals[np] = *extra;
  TRef<TAutoObject> keepMe(me);  // the object lives while its method runs
  TFrame f;
  f.proc = &proc;
  f.slots = ptrs;
  f.me = me;
  f.withBase = with_.size();
  TFrameScope scope(frame_, slots_, &f, depth_);
  if (proc.needsInit) InitLocals(proc, ptrs, 1 + np, [this](TExpr* e) { return Eval(e); });
  ExecBlock(proc.body);
  if (proc.isFunction) return std::move(vals[0]);
  return TValue();
}

// A call's frame: the procedure's values (result, parameters, locals) and
// one pointer per slot, which for a ByRef parameter bound to a variable
// points at the caller's variable instead. The usual few live on the
// machine stack; larger frames on the heap.
template <bool kPlain>
[[gnu::always_inline]] inline TValue TInterp::CallWith(const TProc& proc, TScriptObject* me,
                                                      std::span<TExpr*> exprs, std::span<TValue> values,
                                                      const TValue* extra) {
  if constexpr (kPlain) {
    me = nullptr;
    values = {};
    extra = nullptr;
  }
  const std::size_t np = proc.params.size();
  const std::size_t given = values.empty() ? exprs.size() : values.size();
  if (given + (extra ? 1 : 0) != np) [[unlikely]] ThrowVb(450, proc.name8);
  if (limits_.maxCallDepth > 0 && depth_ >= limits_.maxCallDepth) [[unlikely]]
    throw ELimitError{TLimitKind::CallDepth};
  CheckStack();
  const std::size_t n = 1 + np + proc.locals.size();
  if (n > kFrameInline) [[unlikely]] return CallLarge(proc, me, exprs, values, extra);
  alignas(TValue) unsigned char raw[kFrameInline * sizeof(TValue)];
  TValue* vals = reinterpret_cast<TValue*>(raw);
  TValue* ptrs[kFrameInline];
  for (std::size_t i = 0; i < n; ++i) {
    new (&vals[i]) TValue();
    ptrs[i] = &vals[i];
  }
  struct TDestroy {
    TValue* v;
    std::size_t n;
    ~TDestroy() {
      for (std::size_t i = 0; i < n; ++i) v[i].~TValue();
    }
  } destroy{vals, n};
  return RunFrame(proc, me, exprs, values, extra, vals, ptrs);
}

TValue TInterp::Call(const TProc& proc, TScriptObject* me, std::span<TExpr*> exprs, std::span<TValue> values,
                     const TValue* extra) {
  return CallWith<false>(proc, me, exprs, values, extra);
}

// A procedure of the script called with expressions (no object, no values).
TValue TInterp::CallPlain(const TProc& proc, std::span<TExpr*> exprs) {
  return CallWith<true>(proc, nullptr, exprs, {}, nullptr);
}

TValue TInterp::CallLarge(const TProc& proc, TScriptObject* me, std::span<TExpr*> exprs, std::span<TValue> values,
                          const TValue* extra) {
  const std::size_t n = 1 + proc.params.size() + proc.locals.size();
  std::vector<TValue> vals(n);
  std::vector<TValue*> ptrs(n);
  for (std::size_t i = 0; i < n; ++i) ptrs[i] = &vals[i];
  return RunFrame(proc, me, exprs, values, extra, vals.data(), ptrs.data());
}

TValue* TInterp::ElementRef(TExpr* a, TArrLocks& locks) {
  TExpr* t = a->target;
  if (t->kind != EK::Name || a->args.empty() || t->rconst ||
      (t->rk != RK::Local && t->rk != RK::Global && t->rk != RK::Field))
    return nullptr;
  if (!VarRef(t, false)->IsArray()) return nullptr;
  TArgBuffer subs(a->args.size());
  EvalArgs(a->args, subs.data());
  TValue* var = VarRef(t, false);  // the subscripts may have changed it
  if (!var->IsArray()) ThrowVb(13);
  TArr& arr = var->MutableArr();  // unshared: the element is this variable's
  std::size_t at = arr.Offset(subs.data(), a->args.size());
  if (locks.n < std::size(locks.few)) locks.few[locks.n++] = &arr;
  else locks.more.push_back(&arr);
  ++arr.locks;
  return &arr.items[at];
}

void TInterp::Caught(EVbError& e, const TStmt* s) {
  if (e.line == 0) {
    e.line = s->line;
    e.col = s->col;
  }
  err_->Set(e);
}

Flow TInterp::ExecBlock(const TBlock& block) {
  for (TStmt* s : block) {
    Flow f;
    try {
      f = Exec(s);
    } catch (EVbError& e) {
      if (e.line == 0) {
        e.line = s->line;
        e.col = s->col;
      }
      if (!frame_->resumeNext) throw;
      err_->Set(e);
      continue;
    }
    if (f != Flow::Normal) return f;
  }
  return Flow::Normal;
}

bool TInterp::Condition(TExpr* e) {
  TValue v = Eval(e);
  if (v.type() == VT::Boolean) return v.b();
  if (v.IsNull()) return false;
  return ToBool(v);
}

Flow TInterp::Exec(TStmt* s) {
  cur_ = s;
  Tick();  // runs queued Class_Terminate first
  switch (s->kind) {
    case SK::Assign: {
      TExpr* t = s->target;
      if (s->appendSelf) {
        // s = s & piece: appended in place when s holds a text.
        TValue* dst = t->rk == RK::Local ? slots_[t->ridx] : globalPtrs_[static_cast<std::size_t>(t->ridx)];
        const TValue* piece = Peek(s->value->right);
        if (dst->IsString() && piece && piece != dst && piece->IsString()) {
          dst->AppendStr(piece->str());
          return Flow::Normal;
        }
        ExecAssign(s, false);
        return Flow::Normal;
      }
      if (t->kind == EK::Name && !t->rconst && (t->rk == RK::Local || t->rk == RK::Global)) {
        TValue v = EvalDirect(s->value);
        if (v.IsObject()) v = DefaultValue(v);
        TValue* dst = t->rk == RK::Local ? slots_[t->ridx] : globalPtrs_[static_cast<std::size_t>(t->ridx)];
        *dst = std::move(v);
        return Flow::Normal;
      }
      ExecAssign(s, false);
      return Flow::Normal;
    }
    case SK::Set:
      ExecAssign(s, true);
      return Flow::Normal;
    case SK::Call: {
      TExpr* t = s->target;
      switch (t->kind) {
        case EK::Name:
          switch (t->rk) {
            case RK::Proc: CallPlain(ProcOf(t), {}); break;
            case RK::Builtin: CallBuiltin(t->ridx, {}, t); break;
            case RK::ItemMember:
              InvokeObject(items_[static_cast<std::size_t>(t->ridx)].object.get(), t, t->name8,
                           TMemberKind::Method, {}, nullptr, {});
              break;
            case RK::Method:
              CallMember(frame_->me, t->ridx, TMemberKind::Method, {}, nullptr, {}, false);
              break;
            case RK::Undefined:
              if (const TProc* p = prog_->FindProc(t->name)) {  // defined later by ExecuteGlobal
                CallProc(*p, {}, t);
                break;
              }
              ThrowVb(500, t->name8);
            default: {
              TValue v = EvalName(t);
              if (v.IsObject()) CallValue(v, {}, TMemberKind::Method, nullptr, t);
              else if (const TProc* p = v.IsEmpty() ? prog_->FindProc(t->name) : nullptr) CallProc(*p, {}, t);
              break;
            }
          }
          break;
        case EK::Call: EvalCall(t, TMemberKind::Method); break;
        case EK::Member: EvalMember(t, TMemberKind::Method, nullptr); break;
        default: Eval(t); break;
      }
      return Flow::Normal;
    }
    case SK::If: return ExecIf(s);
    case SK::For: return ExecFor(s);
    case SK::ForEach: return ExecForEach(s);
    case SK::Do: return ExecDo(s);
    case SK::While: {
      for (;;) {
        if (!Condition(s->value)) break;
        Tick();
        Flow f = ExecBlock(s->blocks[0]);
        if (f != Flow::Normal) return f;
      }
      return Flow::Normal;
    }
    case SK::Select: return ExecSelect(s);
    case SK::Exit:
      switch (s->exitKind) {
        case ExitKind::Do: return Flow::ExitDo;
        case ExitKind::For: return Flow::ExitFor;
        default: return Flow::ExitProc;
      }
    case SK::ReDim: ExecReDim(s); return Flow::Normal;
    case SK::Erase: ExecErase(s); return Flow::Normal;
    case SK::OnErrorResumeNext:
      frame_->resumeNext = true;
      err_->Clear();
      return Flow::Normal;
    case SK::OnErrorGoto0:
      frame_->resumeNext = false;
      err_->Clear();
      return Flow::Normal;
    case SK::With: {
      TValue obj = Eval(s->target);
      if (!obj.IsObject() || !obj.obj()) ThrowVb(424);
      with_.push_back(std::move(obj));
      struct Pop {
        std::vector<TValue>& w;
        ~Pop() { w.pop_back(); }
      } pop{with_};
      return ExecBlock(s->blocks[0]);
    }
    case SK::Nop: return Flow::Normal;
  }
  return Flow::Normal;
}

Flow TInterp::ExecIf(TStmt* s) {
  for (std::size_t i = 0; i < s->conds.size(); ++i) {
    bool c;
    try {
      c = Condition(s->conds[i]);
    } catch (EVbError& e) {
      // Resume Next goes on with the statement after the condition: the Then block.
      if (!frame_->resumeNext) throw;
      Caught(e, s);
      c = true;
    }
    if (c) return ExecBlock(s->blocks[i]);
  }
  if (s->hasElse) return ExecBlock(s->blocks.back());
  return Flow::Normal;
}

Flow TInterp::ExecFor(TStmt* s) {
  TValue start = Eval(s->value);
  TValue end = Eval(s->to);
  TValue step = s->step ? Eval(s->step) : TValue::Int(1);
  if (start.IsNull() || end.IsNull() || step.IsNull()) ThrowVb(94);
  start = ToNumeric(start);
  end = ToNumeric(end);
  step = ToNumeric(step);
  TValue* var = VarRef(s->target, true);
  *var = start;
  const TBlock& body = s->blocks[0];
  if (IsIntType(start) && IsIntType(end) && IsIntType(step)) {
    const std::int64_t lim = IntVal(end), st = IntVal(step);
    const int rank = std::max(IntRank(start), IntRank(step));
    for (;;) {
      TValue& v = *var;
      if (!IsIntType(v)) break;  // changed by the body: go on below
      std::int64_t cur = IntVal(v);
      if (st >= 0 ? cur > lim : cur < lim) return Flow::Normal;
      Tick();
      Flow f = ExecBlock(body);
      if (f == Flow::ExitFor) return Flow::Normal;
      if (f != Flow::Normal) return f;
      TValue& w = *var;
      if (IsIntType(w)) w = FitInt(IntVal(w) + st, std::max(rank, IntRank(w)));
      else w = Binary(BinOp::Add, w, step);
    }
  }
  const bool up = ToDouble(step) >= 0;
  for (;;) {
    int c = Compare(*var, end, false, false, false);
    if (c == 2 || (up ? c > 0 : c < 0)) return Flow::Normal;
    Tick();
    Flow f = ExecBlock(body);
    if (f == Flow::ExitFor) return Flow::Normal;
    if (f != Flow::Normal) return f;
    *var = Binary(BinOp::Add, *var, step);
  }
}

Flow TInterp::ExecForEach(TStmt* s) {
  TValue coll = Eval(s->value);
  TValue* var = VarRef(s->target, true);
  const TBlock& body = s->blocks[0];
  Flow out = Flow::Normal;
  // Runs the body for one item; false to stop.
  auto turn = [&](TValue item) {
    *var = std::move(item);
    Tick();
    Flow f = ExecBlock(body);
    if (f == Flow::ExitFor) return false;
    if (f != Flow::Normal) {
      out = f;
      return false;
    }
    return true;
  };
  if (coll.IsArray()) {
    TValue keep = coll;  // changes to the variable copy the array, not this
    const std::vector<TValue>& items = keep.arr()->items;
    for (std::size_t i = 0; i < items.size(); ++i)
      if (!turn(items[i])) break;
    return out;
  }
  if (!coll.IsObject() || !coll.obj()) ThrowVb(451);
  TAutoObject* obj = coll.obj();
  if (auto* nat = dynamic_cast<TNativeObject*>(obj)) {
    std::vector<TValue> items;
    if (!nat->Enumerate(items)) ThrowVb(451);
    for (TValue& item : items)
      if (!turn(std::move(item))) break;
    return out;
  }
  TRef<TAutoObject> en;
  try {
    en = InvokeDispId(*obj, kDispIdNewEnum, TMemberKind::Get).AsObject();
  } catch (const EQuorvexError& e) {
    if (e.code() == errc::kMemberNotFound) ThrowVb(451);
    RethrowObjectError();
  }
  if (!en) ThrowVb(451);
  if (TRef<TEnumVariant> fast = RefCast<TEnumVariant>(en)) {
    for (;;) {
      TVariant item;
      bool more;
      try {
        more = fast->NextItem(item);
      } catch (...) {
        RethrowObjectError();
      }
      if (!more || !turn(FromVariant(item))) break;
    }
    return out;
  }
  for (;;) {
    std::array<TVariant, 3> a{TVariant(1), TVariant(), TVariant()};
    try {
      Invoke(*en, "Next", TMemberKind::Method, a);
    } catch (...) {
      RethrowObjectError();
    }
    if (a[2].AsInt() < 1 || !a[1].IsArray() || a[1].AsArray().empty()) break;
    if (!turn(FromVariant(a[1].AsArray()[0]))) break;
  }
  return out;
}

Flow TInterp::ExecDo(TStmt* s) {
  for (;;) {
    if (s->doKind == DoKind::PreWhile && !Condition(s->value)) break;
    if (s->doKind == DoKind::PreUntil && Condition(s->value)) break;
    Tick();
    Flow f = ExecBlock(s->blocks[0]);
    if (f == Flow::ExitDo) break;
    if (f != Flow::Normal) return f;
    if (s->doKind == DoKind::PostWhile && !Condition(s->value)) break;
    if (s->doKind == DoKind::PostUntil && Condition(s->value)) break;
  }
  return Flow::Normal;
}

Flow TInterp::ExecSelect(TStmt* s) {
  TValue test = Eval(s->value);
  for (std::size_t i = 0; i < s->cases.size(); ++i) {
    const auto& values = s->cases[i];
    bool hit = values.empty();  // Case Else
    for (TExpr* e : values) {
      TValue v = Eval(e);
      if (Compare(test, v, s->value->literal, e->literal, false) == 0) {
        hit = true;
        break;
      }
    }
    if (hit) return ExecBlock(s->blocks[i]);
  }
  return Flow::Normal;
}

void TInterp::ExecAssign(TStmt* s, bool isSet) {
  if (s->appendSelf) {
    TValue* var = VarRef(s->target, true);
    if (var->IsString()) {
      // The text read first is pinned while the right side runs: code it
      // calls (a method, Eval, a default member) may change the variable.
      TValue first = *var;
      TValue rhs = Eval(s->value->right);
      if (var->IsString() && var->str().data() == first.str().data() &&
          var->str().size() == first.str().size()) {
        first = TValue();  // unshared again: appended in place
        if (rhs.IsString()) var->AppendStr(rhs.str());
        else if (!rhs.IsNull()) var->AppendStr(ToStr(rhs));
        return;
      }
      Store(s->target, Binary(BinOp::Concat, first, rhs), false);
      return;
    }
  }
  TValue value = Eval(s->value);
  if (isSet) {
    if (!value.IsObject()) ThrowVb(424);
  } else if (value.IsObject()) {
    value = DefaultValue(value);
  }
  Store(s->target, std::move(value), isSet);
}

TValue* TInterp::VarRef(TExpr* e, bool forWrite) {
  if (e->kind == EK::Name) {
    switch (e->rk) {
      case RK::Local:
        if (forWrite && e->rconst) ThrowVb(501, e->name8);
        return slots_[e->ridx];
      case RK::Global:
        if (forWrite && e->rconst) ThrowVb(501, e->name8);
        return globalPtrs_[static_cast<std::size_t>(e->ridx)];
      case RK::Field:
        return FieldRef(e);
      case RK::Undefined:
        ThrowVb(500, e->name8);
      default:
        break;
    }
  }
  ThrowVb(501, e->name8);
}

TValue* TInterp::FieldRef(TExpr* e) {
  if (!frame_->me) ThrowVb(424);
  return &frame_->me->fields[static_cast<std::size_t>(e->ridx)];
}

void TInterp::Store(TExpr* target, TValue value, bool isSet) {
  switch (target->kind) {
    case EK::Name:
      switch (target->rk) {
        case RK::Local:
        case RK::Global:
        case RK::Field:
          *VarRef(target, true) = std::move(value);
          return;
        case RK::Method:
          CallMember(frame_->me, target->ridx, TMemberKind::Put, {}, &value, {}, isSet);
          return;
        case RK::ItemMember:
          InvokeObject(items_[static_cast<std::size_t>(target->ridx)].object.get(), target,
                       target->name8, TMemberKind::Put, {}, &value, {});
          return;
        case RK::Undefined:
          ThrowVb(500, target->name8);
        default:
          ThrowVb(501, target->name8);
      }
    case EK::Member:
      EvalMember(target, TMemberKind::Put, &value, isSet);
      return;
    case EK::Call: {
      TExpr* t = target->target;
      TArgBuffer args(target->args.size());
      static const std::int32_t kMid = FindBuiltin(u"Mid");
      if (t->kind == EK::Name && t->rk == RK::Builtin && t->ridx == kMid) {
        MidStatement(target, value);
        return;
      }
      if (t->kind == EK::Name && t->rk == RK::Method) {
        EvalArgs(target->args, args.data());
        CallMember(frame_->me, t->ridx, TMemberKind::Put, args.span(), &value, target->args, isSet);
        return;
      }
      if (t->kind == EK::Name && (t->rk == RK::Local || t->rk == RK::Global || t->rk == RK::Field)) {
        TValue* var = VarRef(t, false);
        if (var->IsArray()) {
          EvalArgs(target->args, args.data());
          TArr& arr = var->MutableArr();
          arr.items[arr.Offset(args.data(), target->args.size())] = std::move(value);
          return;
        }
        if (!var->IsObject()) ThrowVb(13, t->name8);
        TValue obj = *var;
        EvalArgs(target->args, args.data());
        CallValue(obj, args.span(), TMemberKind::Put, &value, target);
        return;
      }
      if (t->kind == EK::Name && t->rk == RK::ItemMember) {
        EvalArgs(target->args, args.data());
        InvokeObject(items_[static_cast<std::size_t>(t->ridx)].object.get(), t, t->name8,
                     TMemberKind::Put, args.span(), &value, {});
        return;
      }
      if (t->kind == EK::Name && (t->rk == RK::Proc || t->rk == RK::Builtin)) ThrowVb(501, t->name8);
      if (t->kind == EK::Name && t->rk == RK::Undefined) ThrowVb(500, t->name8);
      TValue obj = Eval(t);
      if (!obj.IsObject()) ThrowVb(501);
      EvalArgs(target->args, args.data());
      CallValue(obj, args.span(), TMemberKind::Put, &value, target);
      return;
    }
    default:
      (void)isSet;
      ThrowVb(501);
  }
}

void TInterp::ExecReDim(TStmt* s) {
  for (TExpr* c : s->exprs) {
    TValue* var = VarRef(c->target, true);
    std::vector<std::int32_t> ub;
    for (TExpr* a : c->args) {
      std::int32_t u = ToLong(Eval(a));
      if (u < -1) ThrowVb(9);
      ub.push_back(u);
    }
    if (var->IsArray() && (var->arr()->fixed || var->arr()->locks > 0)) ThrowVb(10);
    if (s->preserve && var->IsArray() && !var->arr()->ubounds.empty()) {
      TArr& arr = var->MutableArr();
      if (arr.ubounds.size() != ub.size()) ThrowVb(9);
      for (std::size_t d = 0; d + 1 < ub.size(); ++d)
        if (arr.ubounds[d] != ub[d]) ThrowVb(9);
      std::size_t n = 1;
      for (std::int32_t u : ub) {
        n *= static_cast<std::size_t>(u) + 1;
        CheckArrayElements(n);
      }
      arr.items.resize(n);
      arr.ubounds = ub;
      arr.Recharge();
    } else {
      *var = TValue::NewArray(ub);
    }
  }
}

void TInterp::ExecErase(TStmt* s) {
  for (TExpr* e : s->exprs) {
    if (e->kind != EK::Name) ThrowVb(13);
    TValue* var = VarRef(e, true);
    if (!var->IsArray()) ThrowVb(13);
    if (var->arr()->locks > 0) ThrowVb(10);
    if (var->arr()->fixed) {
      TArr& arr = var->MutableArr();
      for (TValue& v : arr.items) v = TValue();
    } else {
      *var = TValue::NewArray({});
    }
  }
}

// ---- Expressions ---------------------------------------------------------------------------------

void TInterp::EvalArgs(std::span<TExpr*> exprs, TValue* out) {
  for (std::size_t i = 0; i < exprs.size(); ++i) out[i] = Eval(exprs[i]);
}

TValue TInterp::Eval(TExpr* e) {
  switch (e->kind) {
    case EK::Literal:
      return e->value;
    case EK::Name:
      if (e->rk == RK::Local) return *slots_[e->ridx];
      if (e->rk == RK::Global) return *globalPtrs_[static_cast<std::size_t>(e->ridx)];
      return EvalName(e);
    case EK::Call:
      return EvalCall(e, TMemberKind::Get);
    case EK::Member:
      return EvalMember(e, TMemberKind::Get, nullptr);
    case EK::WithObj:
      if (with_.size() <= frame_->withBase) ThrowVb(424);
      return with_.back();
    case EK::New:
      return NewObject(e);
    case EK::Me:
      if (!frame_->me) ThrowVb(424);
      return TValue::Object(frame_->me);
    case EK::Neg:
      return Negate(Eval(e->target));
    case EK::Not:
      return Not(Eval(e->target));
    case EK::Binary:
      return EvalBinary(e);
  }
  return TValue();
}

// The procedure a Proc name stands for (cached at the name).
[[gnu::always_inline]] inline const TProc& TInterp::ProcOf(TExpr* t) {
  if (t->rgen != procGen_) [[unlikely]] {
    t->rproc = prog_->procs[static_cast<std::size_t>(t->ridx)].get();
    t->rgen = procGen_;
  }
  return *t->rproc;
}

// Eval for the right side of an assignment: the usual shapes (an operator,
// a call of the script's own procedure) without the general dispatch.
[[gnu::always_inline]] inline TValue TInterp::EvalDirect(TExpr* v) {
  if (v->kind == EK::Binary) return EvalBinary(v);
  if (v->kind == EK::Call && v->target->kind == EK::Name && v->target->rk == RK::Proc)
    return CallPlain(ProcOf(v->target), v->args);
  return Eval(v);
}

// The value of a literal or a variable without a copy; nullptr for anything else.
inline const TValue* TInterp::Peek(const TExpr* e) const {
  switch (e->kind) {
    case EK::Literal: return &e->value;
    case EK::Name:
      if (e->rk == RK::Local) return slots_[e->ridx];
      if (e->rk == RK::Global) return globalPtrs_[static_cast<std::size_t>(e->ridx)];
      return nullptr;
    default: return nullptr;
  }
}

// The operators with a whole-number shortcut; false for the others.
[[gnu::always_inline]] inline bool IntBinary(BinOp op, std::int64_t x, std::int64_t y, int rank, TValue& out) {
  switch (op) {
    case BinOp::Add: out = FitInt(x + y, rank); return true;
    case BinOp::Sub: out = FitInt(x - y, std::max(rank, 2)); return true;
    case BinOp::Mul: out = FitInt(x * y, rank); return true;
    case BinOp::Eq: out = TValue::Bool(x == y); return true;
    case BinOp::Ne: out = TValue::Bool(x != y); return true;
    case BinOp::Lt: out = TValue::Bool(x < y); return true;
    case BinOp::Gt: out = TValue::Bool(x > y); return true;
    case BinOp::Le: out = TValue::Bool(x <= y); return true;
    case BinOp::Ge: out = TValue::Bool(x >= y); return true;
    default: return false;
  }
}

TValue TInterp::EvalBinary(TExpr* e) {
  if (e->target->kind == EK::Binary) return EvalChain(e);
  // Whole numbers held in variables or written as literals: no copies.
  const TValue* pa = Peek(e->target);
  const TValue* pb = pa ? Peek(e->right) : nullptr;
  if (pb && IsIntType(*pa) && IsIntType(*pb)) {
    TValue r;
    if (IntBinary(e->op, IntVal(*pa), IntVal(*pb), std::max(IntRank(*pa), IntRank(*pb)), r)) return r;
  }
  return EvalBinaryValues(e);
}

// One operator whose operands are not both whole numbers at hand.
TValue TInterp::EvalBinaryValues(TExpr* e) {
  TValue a = Eval(e->target);
  TValue b = Eval(e->right);
  if (IsIntType(a) && IsIntType(b)) {
    TValue r;
    if (IntBinary(e->op, IntVal(a), IntVal(b), std::max(IntRank(a), IntRank(b)), r)) return r;
  }
  return Binary(e->op, a, b, e->target->literal, e->right->literal);
}

// A chain like a & b & c & ... nests to the left: it is walked down its left
// side without recursion, so long generated texts need no deep stack.
TValue TInterp::EvalChain(TExpr* e) {
  TExpr* chain[64];
  std::vector<TExpr*> more;
  std::size_t n = 0;
  TExpr* left = e;
  while (left->kind == EK::Binary) {
    if (n < 64) chain[n] = left;
    else more.push_back(left);
    ++n;
    left = left->target;
  }
  TValue a = Eval(left);
  for (std::size_t k = n; k-- > 0;) {
    TExpr* node = k < 64 ? chain[k] : more[k - 64];
    TValue b = Eval(node->right);
    if (IsIntType(a) && IsIntType(b)) {
      std::int64_t x = IntVal(a), y = IntVal(b);
      int rank = std::max(IntRank(a), IntRank(b));
      switch (node->op) {
        case BinOp::Add: a = FitInt(x + y, rank); continue;
        case BinOp::Sub: a = FitInt(x - y, std::max(rank, 2)); continue;
        case BinOp::Mul: a = FitInt(x * y, rank); continue;
        case BinOp::Eq: a = TValue::Bool(x == y); continue;
        case BinOp::Ne: a = TValue::Bool(x != y); continue;
        case BinOp::Lt: a = TValue::Bool(x < y); continue;
        case BinOp::Gt: a = TValue::Bool(x > y); continue;
        case BinOp::Le: a = TValue::Bool(x <= y); continue;
        case BinOp::Ge: a = TValue::Bool(x >= y); continue;
        default: break;
      }
    }
    if (node->op == BinOp::Concat && a.IsString() && k > 0 && !b.IsNull()) {
      // Inside a chain the partial text is ours alone: append in place.
      if (b.IsString()) a.AppendStr(b.str());
      else a.AppendStr(ToStr(b));
      continue;
    }
    a = Binary(node->op, a, b, node->target->literal, node->right->literal);
  }
  return a;
}

TValue TInterp::EvalName(TExpr* e) {
  switch (e->rk) {
    case RK::Local: return *slots_[e->ridx];
    case RK::Global: return *globalPtrs_[static_cast<std::size_t>(e->ridx)];
    case RK::Proc: return CallPlain(ProcOf(e), {});
    case RK::Builtin: return CallBuiltin(e->ridx, {}, e);
    case RK::Item: return TValue::Object(items_[static_cast<std::size_t>(e->ridx)].object.get());
    case RK::ItemMember:
      return InvokeObject(items_[static_cast<std::size_t>(e->ridx)].object.get(), e, e->name8,
                          TMemberKind::Get, {}, nullptr, {});
    case RK::Field: return *FieldRef(e);
    case RK::Method: return CallMember(frame_->me, e->ridx, TMemberKind::Get, {}, nullptr, {}, false);
    case RK::Undefined:
      if (const TProc* p = prog_->FindProc(e->name)) return CallProc(*p, {}, e);
      ThrowVb(500, e->name8);
    default: ThrowVb(51);
  }
}

TValue TInterp::EvalCall(TExpr* e, TMemberKind kind) {
  TExpr* t = e->target;
  if (t->kind == EK::Name) {
    switch (t->rk) {
      case RK::Proc: return CallPlain(ProcOf(t), e->args);
      case RK::Builtin: return CallBuiltin(t->ridx, e->args, e);
      case RK::ItemMember: {
        TArgBuffer args(e->args.size());
        EvalArgs(e->args, args.data());
        return InvokeObject(items_[static_cast<std::size_t>(t->ridx)].object.get(), t, t->name8,
                            kind, args.span(), nullptr, e->args);
      }
      case RK::Method:
        return CallMember(frame_->me, t->ridx, kind, {}, nullptr, e->args, false);
      case RK::Undefined:
        if (const TProc* p = prog_->FindProc(t->name)) return CallProc(*p, e->args, e);
        ThrowVb(500, t->name8);
      default: break;
    }
  }
  TValue target = Eval(t);
  if (target.IsEmpty() && t->kind == EK::Name && (t->rk == RK::Global || t->rk == RK::Local)) {
    // A procedure ExecuteGlobal defined after this was bound.
    if (const TProc* p = prog_->FindProc(t->name)) return CallProc(*p, e->args, e);
  }
  TArgBuffer args(e->args.size());
  EvalArgs(e->args, args.data());
  return CallValue(target, args.span(), kind, nullptr, e);
}

TValue TInterp::CallValue(const TValue& target, std::span<TValue> args, TMemberKind kind,
                          const TValue* putValue, TExpr* site) {
  if (target.IsArray()) {
    if (putValue) ThrowVb(501);
    const TArr* arr = target.arr();
    return arr->items[arr->Offset(args.data(), args.size())];
  }
  if (target.IsObject()) {
    TAutoObject* obj = target.obj();
    if (!obj) ThrowVb(91);
    if (auto* nat = dynamic_cast<TNativeObject*>(obj)) {
      std::int32_t id = nat->DefaultMember();
      if (id < 0) ThrowVb(438);
      if (putValue) {
        std::vector<TValue> all(args.begin(), args.end());
        all.push_back(*putValue);
        return nat->Invoke(id, TMemberKind::Put, all);
      }
      return nat->Invoke(id, kind, args);
    }
    const TInterfaceInfo& info = obj->Interface();
    std::string name = "Item";
    if (info.Find(0, TMemberKind::Get) || info.Find(0, TMemberKind::Method)) {
      // The default member by id.
      std::vector<TVariant> v;
      for (const TValue& a : args) v.push_back(ToVariant(a));
      if (putValue) v.push_back(ToVariant(*putValue));
      try {
        return FromVariant(InvokeDispId(*obj, 0, putValue ? TMemberKind::Put : kind, v));
      } catch (...) {
        RethrowObjectError();
      }
    }
    if (info.GetIDsOfNames(name) == kDispIdUnknown) ThrowVb(438);
    (void)site;
    return InvokeObject(obj, nullptr, name, kind, args, putValue, {});
  }
  if (args.empty() && !putValue) return target;
  ThrowVb(13, site && site->target && site->target->kind == EK::Name ? site->target->name8 : "");
}

TValue TInterp::EvalMember(TExpr* e, TMemberKind kind, const TValue* putValue, bool isSet) {
  TValue objv = Eval(e->target);
  if (!objv.IsObject() || !objv.obj()) {
    std::string what = e->target->kind == EK::Name ? e->target->name8 : e->name8;
    ThrowVb(424, what);
  }
  TArgBuffer args(e->args.size());
  EvalArgs(e->args, args.data());
  return InvokeObject(objv.obj(), e, e->name8, kind, args.span(), putValue, e->args, isSet);
}

TValue TInterp::InvokeObject(TAutoObject* obj, TExpr* site, const std::string& name,
                             TMemberKind kind, std::span<TValue> args, const TValue* putValue,
                             std::span<TExpr*> argExprs, bool isSet) {
  if (!obj) ThrowVb(91);
  if (auto* nat = dynamic_cast<TNativeObject*>(obj)) {
    if (TScriptObject* so = nat->AsScriptObject())
      return CallMemberByName(so, site, name, kind, args, putValue, argExprs, isSet);
    std::int32_t id;
    const void* key = nat->Members().data();
    if (site && site->cacheKey == key) {
      id = site->cacheId;
    } else {
      id = nat->FindMember(name);
      if (id < 0) ThrowVb(438, name);
      if (site) {
        site->cacheKey = key;
        site->cacheId = id;
      }
    }
    if (!args.empty() && !putValue) {
      for (const TNativeMember& m : nat->Members())
        if (m.id == id && m.maxArgs == 0) {
          // "m.SubMatches(1)": the member's value, then its default member.
          TValue inner = nat->Invoke(id, TMemberKind::Get, {});
          return CallValue(inner, args, kind, nullptr, site);
        }
    }
    if (putValue) {
      std::vector<TValue> all(args.begin(), args.end());
      all.push_back(*putValue);
      return nat->Invoke(id, TMemberKind::Put, all);
    }
    return nat->Invoke(id, kind, args);
  }
  const TInterfaceInfo& info = obj->Interface();
  TDispId id;
  if (site && site->cacheKey == &info) {
    id = site->cacheId;
  } else {
    id = info.GetIDsOfNames(name);
    if (id == kDispIdUnknown) ThrowVb(438, name);
    if (site) {
      site->cacheKey = &info;
      site->cacheId = id;
    }
  }
  if (!args.empty() && !putValue && kind != TMemberKind::Put) {
    const TMemberInfo* m = info.Find(id, kind);
    if (!m) m = info.Find(id, kind == TMemberKind::Get ? TMemberKind::Method : TMemberKind::Get);
    if (m && m->params.empty()) {
      // "Msg.Attachments(0)": the member's value, then its default member.
      TValue inner = InvokeObject(obj, site, name, kind, {}, nullptr, {});
      return CallValue(inner, args, TMemberKind::Get, nullptr, nullptr);
    }
  }
  std::size_t n = args.size() + (putValue ? 1 : 0);
  std::array<TVariant, 6> small;
  std::vector<TVariant> big;
  std::span<TVariant> v;
  if (n <= small.size()) {
    v = std::span<TVariant>(small).first(n);
  } else {
    big.resize(n);
    v = big;
  }
  for (std::size_t i = 0; i < args.size(); ++i) v[i] = ToVariant(args[i]);
  if (putValue) v[n - 1] = ToVariant(*putValue);
  TMemberKind k = putValue ? TMemberKind::Put : kind;
  TVariant r;
  try {
    r = InvokeDispId(*obj, id, k, v);
  } catch (...) {
    RethrowObjectError();
  }
  // [out] arguments go back into the caller's variables.
  if (!argExprs.empty()) {
    const TMemberInfo* m = info.Find(id, k);
    if (!m) m = info.Find(id, k == TMemberKind::Get ? TMemberKind::Method : TMemberKind::Get);
    if (m) {
      for (std::size_t i = 0; i < argExprs.size() && i < m->params.size(); ++i) {
        TExpr* a = argExprs[i];
        if (m->params[i].out && a->kind == EK::Name && !a->inParens &&
            (a->rk == RK::Local || a->rk == RK::Global) && !a->rconst)
          *VarRef(a, true) = FromVariant(v[i]);
      }
    }
  }
  return FromVariant(r);
}

TValue TInterp::CallBuiltin(std::int32_t id, std::span<TExpr*> argExprs, TExpr* site) {
  const TBuiltinInfo& info = BuiltinInfo(id);
  if (static_cast<std::int32_t>(argExprs.size()) < info.minArgs ||
      static_cast<std::int32_t>(argExprs.size()) > info.maxArgs)
    ThrowVb(450, info.name);
  (void)site;
  TArgBuffer args(argExprs.size());
  EvalArgs(argExprs, args.data());
  return CallBuiltinImpl(*this, id, args.span());
}

TValue TInterp::CreateObject(const ustring& progId) {
  if (SameName(progId, u"Scripting.Dictionary")) return TValue::Object(NewDictionary().get());
  if (SameName(progId, u"VBScript.RegExp")) return TValue::Object(NewRegExp().get());
  if (factory_) {
    TRef<TAutoObject> obj;
    try {
      obj = factory_(ToUtf8(progId));
    } catch (const EQuorvexError&) {
      obj.reset();
    }
    if (obj) return TValue::Object(obj.get());
  }
  ThrowVb(429, ToUtf8(progId));
}

// ---- Classes ---------------------------------------------------------------------------

TScriptObject::TScriptObject(const TClass& c, std::shared_ptr<TInterpLink> link)
    : cls(&c), info_(c.info), link_(std::move(link)) {
  const std::int64_t bytes =
      static_cast<std::int64_t>(sizeof(TScriptObject) + c.fields.size() * sizeof(TValue));
  if (TMeter* m = CurrentMeter()) {
    m->Charge(bytes);  // before anything else: a refusal leaves nothing behind
    m->AddRef();
    meter_ = m;
    charged_ = bytes;
  }
  fields.resize(c.fields.size());
  link_->live.push_back(this);
  gScriptObjects.fetch_add(1, std::memory_order_relaxed);
}

TScriptObject::~TScriptObject() {
  auto& live = link_->live;
  for (std::size_t i = live.size(); i-- > 0;)
    if (live[i] == this) {
      live[i] = live.back();
      live.pop_back();
      break;
    }
  fields.clear();
  gScriptObjects.fetch_sub(1, std::memory_order_relaxed);
  if (meter_) {
    meter_->Refund(charged_);
    meter_->Release();
  }
}

const TInterfaceInfo& TScriptObject::Interface() const {
  if (!info_->iface) info_->iface = BuildNativeInterface(info_->table, info_->name8);
  return *info_->iface;
}

TValue TScriptObject::Invoke(std::int32_t id, TMemberKind kind, std::span<TValue> args) {
  TInterp* in = link_->in;
  if (!in) ThrowVb(91);  // the script that made it has ended
  return in->CallFromOutside(this, nullptr, id, kind, args);
}

void LastReference(TAutoObject* o) noexcept {
  auto* nat = dynamic_cast<TNativeObject*>(o);
  TScriptObject* so = nat ? nat->AsScriptObject() : nullptr;
  if (!so || so->terminated) return;
  TInterp* in = so->interp();
  if (!in) return;
  in->Terminate(so);
}

void TInterp::Terminate(TScriptObject* so) noexcept {
  if (!so->cls->terminate) return;
  so->terminated = true;
  if (!running()) return;
  try {
    terminates_.reserve(terminates_.size() + 1);
  } catch (...) {
    return;
  }
  so->AddRef();
  terminates_.push_back(so);
  nextCheck_ = 0;  // run at the next step
}

void TInterp::RunTerminates() {
  while (!terminates_.empty()) {
    TScriptObject* so = terminates_.back();
    terminates_.pop_back();
    TRef<TAutoObject> owned(so);
    so->Release();  // the queue's reference, now held by `owned`
    try {
      Call(*so->cls->terminate, so, {}, {}, nullptr);
    } catch (const EVbError&) {
      // Errors of Class_Terminate go nowhere.
    }
  }
}

TValue TInterp::NewObject(TExpr* e) {
  const TClass* cls = prog_->FindClass(e->name);
  if (!cls) {
    if (SameName(e->name, u"RegExp")) return TValue::Object(NewRegExp().get());
    ThrowVb(506, e->name8);
  }
  TRef<TScriptObject> so(new TScriptObject(*cls, link_));
  for (std::size_t i = 0; i < cls->fields.size(); ++i) {
    const TLocalDecl& d = cls->fields[i];
    if (!d.dims.empty()) so->fields[i] = TValue::NewArray(d.dims, true);
    else if (d.dynamicArray) so->fields[i] = TValue::NewArray({});
  }
  if (cls->initialize) {
    try {
      Call(*cls->initialize, so.get(), {}, {}, nullptr);
    } catch (...) {
      so->terminated = true;  // never initialised: no Class_Terminate
      throw;
    }
  }
  return TValue::Object(so.get());
}

TValue TInterp::CallMemberByName(TScriptObject* so, TExpr* site, const std::string& name, TMemberKind kind,
                                 std::span<TValue> args, const TValue* putValue, std::span<TExpr*> argExprs,
                                 bool isSet) {
  if (!link_ || so->interp() != this) {
    // An object of another engine: called by value through its own.
    std::vector<TValue> all(args.begin(), args.end());
    if (putValue) all.push_back(*putValue);
    std::int32_t id = so->FindMember(name);
    if (id < 0) ThrowVb(438, name);
    return so->Invoke(id, putValue ? TMemberKind::Put : kind, all);
  }
  std::int32_t id;
  if (site && site->cacheKey == so->cls) {
    id = site->cacheId;
  } else {
    id = so->cls->FindMember(FromUtf8(name));
    if (id < 0) ThrowVb(438, name);
    if (site) {
      site->cacheKey = so->cls;
      site->cacheId = id;
    }
  }
  const TClassMember& m = so->cls->members[static_cast<std::size_t>(id)];
  if (!m.isPublic && !(frame_ && frame_->proc && frame_->proc->cls == so->cls)) ThrowVb(438, name);
  return CallMember(so, id, kind, args, putValue, argExprs, isSet);
}

TValue TInterp::CallMember(TScriptObject* so, std::int32_t id, TMemberKind kind, std::span<TValue> args,
                           const TValue* putValue, std::span<TExpr*> argExprs, bool isSet) {
  if (!so) ThrowVb(424);
  TRef<TAutoObject> keep(so);
  const TClassMember& m = so->cls->members[static_cast<std::size_t>(id)];
  const bool haveArgs = !args.empty() || !argExprs.empty();
  // Arguments as values (for what takes no variables).
  auto values = [&](TArgBuffer& buf) {
    if (!args.empty() || argExprs.empty()) return args;
    EvalArgs(argExprs, buf.data());
    return buf.span();
  };
  if (m.field >= 0) {
    TArgBuffer buf(args.empty() ? argExprs.size() : 0);
    std::span<TValue> a = values(buf);
    TValue& f = so->fields[static_cast<std::size_t>(m.field)];
    if (putValue) {
      if (a.empty()) {
        f = *putValue;
        return TValue();
      }
      if (f.IsArray()) {
        TArr& arr = f.MutableArr();
        arr.items[arr.Offset(a.data(), a.size())] = *putValue;
        return TValue();
      }
      if (f.IsObject()) return CallValue(TValue(f), a, TMemberKind::Put, putValue, nullptr);
      ThrowVb(13, m.name8);
    }
    if (a.empty()) return f;
    return CallValue(TValue(f), a, kind, nullptr, nullptr);
  }
  if (putValue) {
    const TProc* p = isSet ? m.set : m.let;
    if (!p) ThrowVb(m.method ? 438 : 450, m.name8);
    return Call(*p, so, argExprs, args, putValue);
  }
  const TProc* p = m.method ? m.method : m.get;
  if (!p) ThrowVb(450, m.name8);
  if (haveArgs && p->params.empty()) {
    // "obj.List(2)": the member's value, then its element or default member.
    TValue inner = Call(*p, so, {}, {}, nullptr);
    TArgBuffer buf(args.empty() ? argExprs.size() : 0);
    return CallValue(inner, values(buf), TMemberKind::Get, nullptr, nullptr);
  }
  return Call(*p, so, argExprs, args, nullptr);
}

namespace {
EVbError LimitAsError(const ELimitError& e) {
  switch (e.kind) {
    case TLimitKind::Steps: return EVbError{static_cast<std::int32_t>(0x80004004), "Script stopped: step limit exceeded", {}, 0, 0};
    case TLimitKind::Time: return EVbError{static_cast<std::int32_t>(0x80004004), "Script stopped: time limit exceeded", {}, 0, 0};
    case TLimitKind::CallDepth: return EVbError{28, std::string(VbErrorText(28)), {}, 0, 0};
    case TLimitKind::StringSize: return EVbError{14, std::string(VbErrorText(14)), {}, 0, 0};
    default: return EVbError{7, std::string(VbErrorText(7)), {}, 0, 0};
  }
}
}  // namespace

// A call that may come from outside the running script: a host holding an
// object of the script, or a procedure reference. When the script is not
// running the call is accounted as a run of its own (limits, meter).
TValue TInterp::CallFromOutside(TScriptObject* so, const TProc* proc, std::int32_t member, TMemberKind kind,
                                std::span<TValue> args) {
  auto call = [&]() -> TValue {
    if (proc) return Call(*proc, nullptr, {}, args, nullptr);
    const TValue* put = nullptr;
    std::span<TValue> a = args;
    if (kind == TMemberKind::Put) {
      if (a.empty()) ThrowVb(450);
      put = &a.back();
      a = a.first(a.size() - 1);
    }
    const TClassMember& m = so->cls->members[static_cast<std::size_t>(member)];
    const bool isSet = put && put->IsObject() && m.set != nullptr;
    return CallMember(so, member, kind, a, put, {}, isSet);
  };
  if (running()) return call();
  TMeterScope meter(meter_);
  StartCall();
  TFrameScope scope(frame_, slots_, &mainFrame_, depth_);
  try {
    TValue r = call();
    RunTerminates();
    return r;
  } catch (const ELimitError& e) {
    throw LimitAsError(e);
  }
}

// ---- Procedure references (GetRef) ---------------------------------------------------------

namespace {
// Called as f(args); to a host also by the name "Call".
constexpr TNativeMember kRefMembers[] = {{"Call", 0, false, false, true, 32}};

class TProcRef : public TNativeObject {
 public:
  TProcRef(const TProc* proc, std::shared_ptr<TInterpLink> link) : proc_(proc), link_(std::move(link)) {}
  std::span<const TNativeMember> Members() const override { return kRefMembers; }
  std::string_view ClassName() const override { return "Object"; }
  std::int32_t DefaultMember() const override { return 0; }
  TValue Invoke(std::int32_t, TMemberKind kind, std::span<TValue> args) override {
    TInterp* in = link_->in;
    if (!in) ThrowVb(91);
    return in->CallFromOutside(nullptr, proc_, -1, kind, args);
  }

 private:
  const TProc* proc_;
  std::shared_ptr<TInterpLink> link_;
};
}  // namespace

TValue TInterp::GetRef(const TValue& name) {
  const TProc* p = prog_->FindProc(ToStr(name));
  if (!p) ThrowVb(5);
  return TValue::Object(TRef<TAutoObject>(new TProcRef(p, link_)).get());
}

// ---- Mid statement ---------------------------------------------------------------------------

void TInterp::MidStatement(TExpr* target, const TValue& value) {
  auto& args = target->args;
  if (args.size() < 2 || args.size() > 3) ThrowVb(450, "Mid");
  TExpr* v = args[0];
  if (v->kind != EK::Name) ThrowVb(501);
  TValue* var = VarRef(v, true);
  const std::int32_t start = ToLong(Eval(args[1]));
  std::int32_t len = INT32_MAX;
  if (args.size() == 3) {
    TValue l = Eval(args[2]);
    if (!l.IsMissing()) len = ToLong(l);
  }
  if (var->IsNull() || value.IsNull()) ThrowVb(94);
  if (start < 1 || len < 0) ThrowVb(5);
  TValue text = var->IsString() ? *var : TValue::Str(ToStr(*var));
  const ustring piece = ToStr(value);
  const std::size_t size = text.str().size();
  if (static_cast<std::size_t>(start) > size) ThrowVb(5);
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), piece.size());
  n = std::min(n, size - static_cast<std::size_t>(start - 1));
  char16_t* d = text.MutableChars();
  std::copy(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n), d + (start - 1));
  *VarRef(v, true) = std::move(text);
}

// ---- Execute, ExecuteGlobal, Eval ----------------------------------------------------------------

void TInterp::AddGlobals(std::size_t from) {
  const TProc& main = prog_->main;
  while (globals_.size() < main.locals.size()) globals_.emplace_back();
  globalPtrs_.resize(globals_.size());
  for (std::size_t i = 0; i < globals_.size(); ++i) globalPtrs_[i] = &globals_[i];
  mainFrame_.slots = globalPtrs_.data();
  if (frame_ == &mainFrame_) slots_ = mainFrame_.slots;
  for (std::size_t j = from; j < main.locals.size(); ++j) {
    const TLocalDecl& d = main.locals[j];
    if (!d.dims.empty()) globals_[j] = TValue::NewArray(d.dims, true);
    else if (d.dynamicArray) globals_[j] = TValue::NewArray({});
    else if (d.isConst) globals_[j] = Eval(d.constValue);
  }
}

// Declarations of a text join the script (procedures and classes always
// global; variables in `scope`), then its code is bound there.
void TInterp::BindChunk(TProgram& chunk, TProc& scope, bool isMain) {
  for (auto& c : chunk.classes) {
    if (prog_->FindClass(c->name) || prog_->FindProc(c->name)) ThrowVb(1041, c->name8);
  }
  for (auto& p : chunk.procs)
    if (prog_->FindClass(p->name)) ThrowVb(1041, p->name8);
  std::vector<TLocalDecl>& list = scope.locals;
  for (const TLocalDecl& d : chunk.main.locals) {
    for (const TLocalDecl& l : list)
      if (l.declared && SameName(l.name, d.name)) ThrowVb(1041, ToUtf8(d.name));
    for (const TParamDecl& q : scope.params)
      if (SameName(q.name, d.name)) ThrowVb(1041, ToUtf8(d.name));
  }
  for (const TLocalDecl& d : chunk.main.locals) {
    bool found = false;
    for (TLocalDecl& l : list)
      if (SameName(l.name, d.name)) {
        l = d;  // an implicit variable becomes the declared one
        found = true;
      }
    if (!found) list.push_back(d);
  }
  for (auto& c : chunk.classes) {
    BindClass(*c);
    prog_->classes.push_back(std::move(c));
  }
  for (auto& p : chunk.procs) {
    bool replaced = false;
    for (auto& q : prog_->procs)
      if (SameName(q->name, p->name)) {  // a new definition wins; the old one may be running
        replaced_.push_back(std::move(q));
        q = std::move(p);
        ++procGen_;  // call sites look the procedure up again
        replaced = true;
        break;
      }
    if (!replaced) prog_->procs.push_back(std::move(p));
  }
  chunk.classes.clear();
  chunk.procs.clear();
  for (TLocalDecl& d : scope.locals)
    if (d.constValue) BindExpr(d.constValue, scope, isMain, false, false);
  BindBlock(chunk.main.body, scope, isMain);
  if (chunk.expression) BindExpr(chunk.expression, scope, isMain, false, false);
}

TValue TInterp::RunText(TextKind kind, const TValue& textValue) {
  if (textValue.IsNull()) ThrowVb(94);
  const ustring text = ToStr(textValue);
  CheckStack();
  const bool global = kind == TextKind::ExecuteGlobal || frame_ == &mainFrame_ || frame_->proc == &prog_->main;
  TScriptObject* me = global ? nullptr : frame_->me;
  std::unique_ptr<TProgram> chunk;
  try {
    chunk = ParseDynamic(text, 128, kind == TextKind::Eval, me != nullptr);
  } catch (const ESyntaxError& e) {
    ThrowVb(e.number);
  }
  // The tree stays while its procedures may run: counted as memory.
  const std::int64_t bytes = 4096 + static_cast<std::int64_t>(text.size()) * 64;
  meter_->Charge(bytes);
  chunkBytes_ += bytes;
  TProgram* code = chunk.get();
  chunks_.push_back(std::move(chunk));
  // Procedures defined in the text need their own binding before anything runs.
  std::vector<TProc*> newProcs;
  for (auto& p : code->procs) newProcs.push_back(p.get());
  TFrame f;
  std::vector<TValue> extra;
  std::vector<TValue*> ptrs;
  if (global) {
    const std::size_t from = prog_->main.locals.size();
    BindChunk(*code, prog_->main, true);
    for (TProc* p : newProcs) BindProc(*p, false);
    AddGlobals(from);
    f.proc = &prog_->main;
    f.slots = globalPtrs_.data();
  } else {
    // A scope like the running procedure's, with the text's own variables after its slots.
    const TProc& cur = *frame_->proc;
    auto scope = std::make_unique<TProc>();
    scope->name = cur.name;
    scope->name8 = cur.name8;
    scope->isFunction = cur.isFunction;
    scope->kind = cur.kind;
    scope->cls = cur.cls;
    scope->params = cur.params;
    scope->locals = cur.locals;
    const std::size_t have = 1 + cur.params.size() + cur.locals.size();
    BindChunk(*code, *scope, false);
    for (TProc* p : newProcs) BindProc(*p, false);
    const std::size_t total = 1 + scope->params.size() + scope->locals.size();
    extra.resize(total - have);
    ptrs.resize(total);
    for (std::size_t i = 0; i < have; ++i) ptrs[i] = slots_[i];
    for (std::size_t i = have; i < total; ++i) ptrs[i] = &extra[i - have];
    for (std::size_t j = have - 1 - cur.params.size(); j < scope->locals.size(); ++j) {
      const TLocalDecl& d = scope->locals[j];
      TValue* slot = ptrs[1 + scope->params.size() + j];
      if (!d.dims.empty()) *slot = TValue::NewArray(d.dims, true);
      else if (d.dynamicArray) *slot = TValue::NewArray({});
      else if (d.isConst) *slot = Eval(d.constValue);
    }
    f.proc = scope.get();
    f.slots = ptrs.data();
    f.me = me;
    scopes_.push_back(std::move(scope));
  }
  f.withBase = with_.size();
  TRef<TAutoObject> keepMe(me);
  TFrameScope frameScope(frame_, slots_, &f, depth_);
  try {
    if (kind == TextKind::Eval) return Eval(code->expression);
    ExecBlock(code->main.body);
  } catch (EVbError& e) {
    // Reported where the text was run.
    e.line = 0;
    e.col = 0;
    throw;
  }
  return TValue();
}

}  // namespace qv::script
