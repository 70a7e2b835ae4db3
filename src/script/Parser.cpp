// Lexer and recursive-descent parser of the script language.
#include <algorithm>
#include <cstring>

#include "script/Ast.h"

namespace qv::script {

// Scans procs in declaration order with CompareText in the same mode used for every name
// comparison in this file. It returns the first match, or nullptr when no procedure has that name.
const TProc* TProgram::FindProc(ustring_view name) const {
  for (const auto& p : procs)
    if (CompareText(p->name, name, true) == 0) return p.get();
  return nullptr;
}

// Works the same way as FindProc, but over the program's classes.
const TClass* TProgram::FindClass(ustring_view name) const {
  for (const auto& c : classes)
    if (CompareText(c->name, name, true) == 0) return c.get();
  return nullptr;
}

// Returns the index of the first member whose name matches n, using the same CompareText mode as
// the other lookups. It returns -1 when there is no match, so callers must check for a negative
// result before indexing members.
std::int32_t TClass::FindMember(ustring_view n) const {
  for (std::size_t i = 0; i < members.size(); ++i)
    if (CompareText(members[i].name, n, true) == 0) return static_cast<std::int32_t>(i);
  return -1;
}

namespace {

// ---- Lexer -----------------------------------------------------------------------

enum class TK : std::uint8_t {
  // Token kinds. Keywords are not separate kinds: they arrive as Ident with TToken::kw set.
  End, Newline, Colon, Ident, Number, String, Date,
  LParen, RParen, Comma, Dot, Plus, Minus, Star, Slash, Backslash, Caret, Amp,
  Eq, Ne, Lt, Gt, Le, Ge,
};

// None marks an ordinary identifier. Contextual words such as "explicit", "step", "preserve",
// "error", "get" and "default" have no entry here and are matched by text through IsWord.
enum class KW : std::uint8_t {
  None, And, ByRef, ByVal, Call, Case, Class, Const, Dim, Do, Each, Else, ElseIf, Empty, End,
  Eqv, Erase, Exit, False, For, Function, If, Imp, In, Is, Let, Loop, Me, Mod, New, Next, Not,
  Nothing, Null, On, Option, Or, Private, Property, Public, ReDim, Rem, Select, Set, Sub, Then,
  To, True, Until, Wend, While, With, Xor,
};

struct TKeyword {
  const char* name;
  KW kw;
};
// Entries are lowercase so that LookupKeyword can compare against its folded buffer. The longest
// entries ("function", "property") have 8 characters, which sets the size limit and buffer size in
// LookupKeyword.
constexpr TKeyword kKeywords[] = {
    {"and", KW::And},         {"byref", KW::ByRef},   {"byval", KW::ByVal},   {"call", KW::Call},
    {"case", KW::Case},       {"class", KW::Class},   {"const", KW::Const},   {"dim", KW::Dim},
    {"do", KW::Do},           {"each", KW::Each},     {"else", KW::Else},     {"elseif", KW::ElseIf},
    {"empty", KW::Empty},     {"end", KW::End},       {"eqv", KW::Eqv},       {"erase", KW::Erase},
    {"exit", KW::Exit},       {"false", KW::False},   {"for", KW::For},       {"function", KW::Function},
    {"if", KW::If},           {"imp", KW::Imp},       {"in", KW::In},         {"is", KW::Is},
    {"let", KW::Let},         {"loop", KW::Loop},     {"me", KW::Me},         {"mod", KW::Mod},
    {"new", KW::New},         {"next", KW::Next},     {"not", KW::Not},       {"nothing", KW::Nothing},
    {"null", KW::Null},       {"on", KW::On},         {"option", KW::Option}, {"or", KW::Or},
    {"private", KW::Private}, {"property", KW::Property}, {"public", KW::Public}, {"redim", KW::ReDim},
    {"rem", KW::Rem},         {"select", KW::Select}, {"set", KW::Set},       {"sub", KW::Sub},
    {"then", KW::Then},       {"to", KW::To},         {"true", KW::True},     {"until", KW::Until},
    {"wend", KW::Wend},       {"while", KW::While},   {"with", KW::With},     {"xor", KW::Xor},
};

// Folds ASCII capitals to lowercase into a NUL-terminated buffer, then scans the table linearly
// with strcmp. For example, "ElseIf" becomes "elseif" and yields KW::ElseIf. Any text longer than
// 8 units, or containing a code unit of 0x80 or above, cannot be a keyword and returns None early,
// which also keeps buf from overflowing.
KW LookupKeyword(ustring_view s) {
  if (s.size() > 8) return KW::None;
  char buf[9];
  for (std::size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c >= 0x80) return KW::None;
    buf[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  buf[s.size()] = 0;
  for (const TKeyword& k : kKeywords)
    if (std::strcmp(k.name, buf) == 0) return k.kw;
  return KW::None;
}

// One lexed token. line and col are 1-based and mark the token's first character; the parser
// reports every error at those positions.
struct TToken {
  TK kind = TK::End;
  // Set for every plain identifier. Bracketed identifiers leave it None, so a keyword written in
  // brackets acts as an ordinary name.
  KW kw = KW::None;
  // True when blanks or a line continuation came before the token. The parser uses it to tell
  // "a.b" from "Foo .b" at the head of a statement.
  bool spaceBefore = false;
  std::int32_t line = 1, col = 1;
  ustring text;  // identifier
  TValue value;  // literal
};

// Every syntax error in this file goes through here. It unwinds all parsing state as an
// ESyntaxError carrying the error number and the source position.
[[noreturn]] void Fail(std::int32_t number, std::int32_t line, std::int32_t col) {
  throw ESyntaxError{number, line, col};
}

// Allows ASCII letters and any code unit from 0xC0 upward, except 0xD7, 0xF7 and the three listed
// ranges. Digits and '_' may continue an identifier but cannot start one.
bool IsIdentStart(char16_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c != 0xD7 && c != 0xF7 &&
                                                              !(c >= 0x2000 && c <= 0x206F) &&
                                                              !(c >= 0x3000 && c <= 0x303F) &&
                                                              !(c >= 0xFF00 && c <= 0xFF0F));
}
bool IsIdentChar(char16_t c) { return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '_'; }
// U+FEFF counts as a blank, so a byte-order mark at the start of the source is skipped like a
// space.
bool IsBlank(char16_t c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == 0xA0 || c == 0x3000 || c == 0xFEFF;
}

// Turns the source text into a flat token vector in one pass. s_ is a view, so the source must
// outlive the lexer. Line and column tracking lives in line_ and lineStart_, which only Advance
// updates when it crosses a line break.
class TLexer {
 public:
  explicit TLexer(ustring_view src) : s_(src) {}

  // Pulls tokens until End and always ends the vector with exactly one End token, which the parser
  // relies on. Consecutive Newline tokens collapse into one, but Colon tokens are kept as they
  // are.
  std::vector<TToken> Run() {
    std::vector<TToken> out;
    for (;;) {
      TToken t = Next();
      bool end = t.kind == TK::End;
      // Collapse runs of statement breaks.
      if (t.kind == TK::Newline && !out.empty() && out.back().kind == TK::Newline) continue;
      out.push_back(std::move(t));
      if (end) break;
    }
    return out;
  }

 private:
  // Returns 0 past the end, so lookahead at the end of the source compares false against every
  // character tested here.
  char16_t Peek(std::size_t k = 0) const { return pos_ + k < s_.size() ? s_[pos_ + k] : 0; }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Counts a line for '\n' and for a lone '\r'. For "\r\n" the '\r' is not counted; callers step
  // over it and Advance the '\n', so each pair counts once. Setting lineStart_ past the break
  // makes Col 1-based on the new line.
  void Advance() {
    if (s_[pos_] == '\n' || (s_[pos_] == '\r' && Peek(1) != '\n')) {
      ++line_;
      lineStart_ = pos_ + 1;
    }
    ++pos_;
  }
  // For example, with pos_ four units after lineStart_, Col returns 5.
  std::int32_t Col() const { return static_cast<std::int32_t>(pos_ - lineStart_) + 1; }

  // Stops on the break instead of consuming it, so a comment never swallows the Newline token that
  // ends its statement.
  void SkipToEol() {
    while (!AtEnd() && s_[pos_] != '\r' && s_[pos_] != '\n') ++pos_;
  }

  // First skips blanks, ' comments and line continuations in a loop. It then records the position
  // of the token's first character and dispatches on that character. Every path either returns one
  // token or calls Fail.
  TToken Next() {
    bool space = false;
    for (;;) {
      while (!AtEnd() && IsBlank(s_[pos_])) {
        ++pos_;
        space = true;
      }
      if (AtEnd()) break;
      char16_t c = s_[pos_];
      if (c == '\'') {
        SkipToEol();
        continue;
      }
      // A '_' counts as a continuation only if nothing but blanks follows it up to a line break or
      // the end of the source. Otherwise it falls through to the dispatch below, where '_' is not
      // an identifier start and reaches the default error.
      if (c == '_') {
        // A line continuation: '_' then blanks up to the end of the line.
        std::size_t k = pos_ + 1;
        while (k < s_.size() && IsBlank(s_[k])) ++k;
        if (k >= s_.size() || s_[k] == '\r' || s_[k] == '\n') {
          // The position is captured before pos_ moves, so an error for a continuation at the very
          // end of the source points at the underscore.
          std::int32_t l = line_, col = Col();
          pos_ = k;
          if (AtEnd()) Fail(1024, l, col);
          // A CRLF after the underscore is consumed as one break, and setting space marks the
          // joined token as separated.
          if (s_[pos_] == '\r' && Peek(1) == '\n') ++pos_;
          Advance();
          space = true;
          continue;
        }
      }
      break;
    }
    TToken t;
    t.spaceBefore = space;
    t.line = line_;
    t.col = Col();
    if (AtEnd()) {
      t.kind = TK::End;
      return t;
    }
    char16_t c = s_[pos_];
    // A line break becomes a Newline token. "\r\n" produces one token and one line count.
    if (c == '\r' || c == '\n') {
      if (c == '\r' && Peek(1) == '\n') ++pos_;
      Advance();
      t.kind = TK::Newline;
      return t;
    }
    // Identifiers are limited to 255 code units. Rem is resolved here: the rest of the line is
    // skipped and the next token, which is the Newline or End, is returned in its place.
    if (IsIdentStart(c)) {
      std::size_t start = pos_;
      while (!AtEnd() && IsIdentChar(s_[pos_])) ++pos_;
      t.text.assign(s_.substr(start, pos_ - start));
      if (t.text.size() > 255) Fail(1030, t.line, t.col);
      t.kind = TK::Ident;
      t.kw = LookupKeyword(t.text);
      if (t.kw == KW::Rem) {
        SkipToEol();
        return Next();
      }
      return t;
    }
    // A bracketed name takes everything between '[' and ']' verbatim, including blanks and keyword
    // text, and must close on the same line. For example, "[end]" gives an Ident with text "end"
    // and kw None.
    if (c == '[') {
      ++pos_;
      std::size_t start = pos_;
      while (!AtEnd() && s_[pos_] != ']' && s_[pos_] != '\r' && s_[pos_] != '\n') ++pos_;
      if (AtEnd() || s_[pos_] != ']') Fail(1007, t.line, t.col);
      t.text.assign(s_.substr(start, pos_ - start));
      ++pos_;
      if (t.text.size() > 255) Fail(1030, t.line, t.col);
      t.kind = TK::Ident;
      return t;
    }
    // A string cannot span lines. A doubled quote inside it stands for one quote, so the source
    // "a""b" yields the text a"b.
    if (c == '"') {
      ++pos_;
      ustring text;
      for (;;) {
        if (AtEnd() || s_[pos_] == '\r' || s_[pos_] == '\n') Fail(1033, t.line, t.col);
        if (s_[pos_] == '"') {
          if (Peek(1) == '"') {
            text.push_back('"');
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        text.push_back(s_[pos_++]);
      }
      t.kind = TK::String;
      t.value = TValue::Str(std::move(text));
      return t;
    }
    // Date literals are delimited by '#' on one line. The text between the delimiters must satisfy
    // ParseDateText; the result is stored as a Date value holding the returned double.
    if (c == '#') {
      ++pos_;
      std::size_t start = pos_;
      while (!AtEnd() && s_[pos_] != '#' && s_[pos_] != '\r' && s_[pos_] != '\n') ++pos_;
      if (AtEnd() || s_[pos_] != '#') Fail(1002, t.line, t.col);
      double d;
      if (!ParseDateText(s_.substr(start, pos_ - start), d)) Fail(1002, t.line, t.col);
      ++pos_;
      t.kind = TK::Date;
      t.value = TValue::Date(d);
      return t;
    }
    // A '.' starts a number only when a digit follows it, so ".5" is a number while "o.x" lexes a
    // Dot.
    if ((c >= '0' && c <= '9') || (c == '.' && Peek(1) >= '0' && Peek(1) <= '9')) return Number(t);
    // A '&' starts a radix literal when H, O or an octal digit follows; otherwise it becomes the
    // concatenation operator below.
    if (c == '&' && (Peek(1) == 'H' || Peek(1) == 'h' || Peek(1) == 'O' || Peek(1) == 'o' ||
                     (Peek(1) >= '0' && Peek(1) <= '7')))
      return Radix(t);
    // pos_ is already past the first character here, so the two-character operators step once more
    // after checking Peek().
    ++pos_;
    switch (c) {
      case ':': t.kind = TK::Colon; return t;
      case '(': t.kind = TK::LParen; return t;
      case ')': t.kind = TK::RParen; return t;
      case ',': t.kind = TK::Comma; return t;
      case '.': t.kind = TK::Dot; return t;
      case '+': t.kind = TK::Plus; return t;
      case '-': t.kind = TK::Minus; return t;
      case '*': t.kind = TK::Star; return t;
      case '/': t.kind = TK::Slash; return t;
      case '\\': t.kind = TK::Backslash; return t;
      case '^': t.kind = TK::Caret; return t;
      case '&': t.kind = TK::Amp; return t;
      case '=': t.kind = TK::Eq; return t;
      case '<':
        if (Peek() == '>') { ++pos_; t.kind = TK::Ne; return t; }
        if (Peek() == '=') { ++pos_; t.kind = TK::Le; return t; }
        t.kind = TK::Lt;
        return t;
      case '>':
        if (Peek() == '=') { ++pos_; t.kind = TK::Ge; return t; }
        t.kind = TK::Gt;
        return t;
      default:
        Fail(1032, t.line, t.col);
    }
  }

  // Scans digits, an optional fraction, and an exponent only if a digit follows the 'e' and
  // optional sign. Without a fraction or exponent, values up to 32767 become Int and values up to
  // 2147483647 become Long; anything else becomes Double. For example, "40000" gives a Long, "1.0"
  // a Double, and "2147483648" a Double, which ParseUnary later folds for a minus sign.
  TToken Number(TToken t) {
    std::size_t start = pos_;
    bool isFloat = false;
    while (!AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    if (!AtEnd() && s_[pos_] == '.') {
      isFloat = true;
      ++pos_;
      while (!AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      std::size_t k = pos_ + 1;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
      if (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') {
        isFloat = true;
        pos_ = k;
        while (!AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      }
    }
    // A letter directly after the digits, such as the 'e' in "1e" or the 'x' in "12x", is an error
    // reported at that letter rather than at the token start.
    if (!AtEnd() && IsIdentStart(s_[pos_])) Fail(1025, line_, Col());
    double d = 0;
    if (!ParseNumber(s_.substr(start, pos_ - start), d)) Fail(1031, t.line, t.col);
    t.kind = TK::Number;
    if (!isFloat && d <= 32767) t.value = TValue::Int(static_cast<std::int16_t>(d));
    else if (!isFloat && d <= 2147483647.0) t.value = TValue::Long(static_cast<std::int32_t>(d));
    else t.value = TValue::Double(d);
    return t;
  }

  // Octal is the default, so "&17" and "&O17" read the same way, and &H switches to hex. A digit
  // too large for the radix (for example "&O8"), a value above 32 bits, or no digits at all fails.
  // A trailing '&' forces Long. Otherwise values up to 0xFFFF keep their 16-bit pattern as an Int,
  // so &HFFFF is -1 and &H8000 is -32768. Larger values keep their 32-bit pattern as a Long, so
  // &HFFFFFFFF is -1.
  TToken Radix(TToken t) {
    ++pos_;  // '&'
    int radix = 8;
    // No bounds check is needed here because Next only calls Radix after Peek(1) has matched H, O
    // or an octal digit.
    if (s_[pos_] == 'H' || s_[pos_] == 'h') radix = 16, ++pos_;
    else if (s_[pos_] == 'O' || s_[pos_] == 'o') ++pos_;
    std::uint64_t v = 0;
    std::size_t digits = 0;
    for (; !AtEnd(); ++pos_) {
      char16_t c = s_[pos_];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (radix == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (radix == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else break;
      if (d >= radix) Fail(1031, t.line, t.col);
      v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
      if (v > 0xFFFFFFFFull) Fail(1031, t.line, t.col);
      ++digits;
    }
    if (digits == 0) Fail(1031, t.line, t.col);
    bool forceLong = !AtEnd() && s_[pos_] == '&';
    if (forceLong) ++pos_;
    t.kind = TK::Number;
    if (!forceLong && v <= 0xFFFF)
      t.value = TValue::Int(static_cast<std::int16_t>(static_cast<std::uint16_t>(v)));
    else
      t.value = TValue::Long(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
    return t;
  }

  ustring_view s_;
  // pos_ indexes s_, and lineStart_ is the index of the first unit of the current line, which Col
  // uses.
  std::size_t pos_ = 0;
  std::size_t lineStart_ = 0;
  std::int32_t line_ = 1;
};

// ---- Parser ----------------------------------------------------------------------

bool IsWord(const TToken& t, const char* word) {
  // Matches a contextual word: a non-keyword identifier whose text equals word.
  return t.kind == TK::Ident && t.kw == KW::None && CompareText(t.text, U(word), true) == 0;
}

// Recursive-descent parser over the token vector, with p_ as the cursor. Statements and
// expressions are allocated through prog_, and the parser fills in main's body, procs, classes and
// their locals. proc_ names the procedure that receives Dim and Const declarations. The counters
// with_, loops_, inProc_ and singleLineIf_ track the enclosing constructs so that '.', Exit and
// Else can be checked where they appear.
class TParser {
 public:
  TParser(std::vector<TToken> tokens, TProgram& prog, std::int32_t maxNesting)
      : t_(std::move(tokens)), prog_(prog), maxNesting_(maxNesting) {}

  // Top-level loop. Option Explicit is accepted only before any other statement; several Option
  // lines at the very start are all accepted, because first is cleared only afterwards. Public or
  // Private followed by Sub or Function starts a procedure. Followed by Const, only the visibility
  // word is dropped, and the next loop pass parses the Const statement. Anything else after Public
  // or Private is a variable list for main. Property and Default outside a class are rejected.
  void Run(bool allowMe = false) {
    proc_ = &prog_.main;
    inClass_ = allowMe;
    SkipBreaks();
    bool first = true;
    while (Cur().kind != TK::End) {
      if (Cur().kw == KW::Option) {
        if (!first) Fail(1042, Cur().line, Cur().col);
        Take();
        if (!IsWord(Cur(), "explicit")) Fail(1002, Cur().line, Cur().col);
        Take();
        prog_.optionExplicit = true;
        EndOfStatement();
        continue;
      }
      first = false;
      KW kw = Cur().kw;
      if (kw == KW::Class) {
        ParseClass();
        continue;
      }
      if (kw == KW::Property) Fail(1048, Cur().line, Cur().col);
      if (kw == KW::Public || kw == KW::Private) {
        // Peek clamps at the final End token, so this stays in range even when Public is the last
        // token.
        KW next = Peek(1).kw;
        if (next == KW::Property || IsWord(Peek(1), "default")) Fail(1048, Peek(1).line, Peek(1).col);
        if (next == KW::Sub || next == KW::Function) {
          Take();
          ParseProc();
          continue;
        }
        if (next == KW::Const) {
          Take();
          continue;  // the Const statement follows
        }
        Take();
        ParseDimList(prog_.main.body, false);
        EndOfStatement();
        continue;
      }
      if (kw == KW::Sub || kw == KW::Function) {
        ParseProc();
        continue;
      }
      ParseStatementInto(prog_.main.body, false);
    }
  }

  // One expression (Eval's text).
  void RunExpression(bool allowMe) {
    proc_ = &prog_.main;
    inClass_ = allowMe;
    SkipBreaks();
    prog_.expression = ParseExpr();
    SkipBreaks();
    if (Cur().kind != TK::End) Fail(1025, Cur().line, Cur().col);
  }

 private:
  // Take never moves past the final End token, so Cur is always valid. The references these
  // helpers return stay valid because t_ is never resized after construction.
  const TToken& Cur() const { return t_[p_]; }
  const TToken& Peek(std::size_t k) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
  const TToken& Take() {
    const TToken& t = t_[p_];
    if (p_ + 1 < t_.size()) ++p_;
    return t;
  }
  bool IsKw(KW kw) const { return Cur().kind == TK::Ident && Cur().kw == kw; }
  void Expect(TK kind, std::int32_t err) {
    if (Cur().kind != kind) Fail(err, Cur().line, Cur().col);
    Take();
  }
  void ExpectKw(KW kw, std::int32_t err) {
    if (!IsKw(kw)) Fail(err, Cur().line, Cur().col);
    Take();
  }
  // Inside a single-line If, Else also ends a statement, so "If c Then x = 1 Else x = 2" stops the
  // first assignment at Else.
  bool AtStatementEnd() const {
    TK k = Cur().kind;
    return k == TK::Newline || k == TK::Colon || k == TK::End || (singleLineIf_ > 0 && IsKw(KW::Else));
  }
  // Inside a single-line If, Else, Newline and End are left in place for ParseIf to handle.
  // Otherwise one Newline or Colon is consumed, and End is left so the outer loops can see it.
  // Anything else is trailing junk and fails.
  void EndOfStatement() {
    if (singleLineIf_ > 0 && (IsKw(KW::Else) || Cur().kind == TK::Newline || Cur().kind == TK::End)) return;
    if (Cur().kind == TK::Newline || Cur().kind == TK::Colon) {
      Take();
      return;
    }
    if (Cur().kind == TK::End) return;
    Fail(1025, Cur().line, Cur().col);
  }
  void SkipBreaks() {
    while (Cur().kind == TK::Newline || Cur().kind == TK::Colon) Take();
  }

  // RAII guard for recursion depth. It fails with 28 when entering one level past maxNesting_; for
  // example, with maxNesting_ at 3, the fourth nested guard throws. The destructor decrements
  // depth_ during exception unwinding too, so the count stays balanced.
  struct TDepth {
    TParser& p;
    explicit TDepth(TParser& parser) : p(parser) {
      if (++p.depth_ > p.maxNesting_) Fail(28, p.Cur().line, p.Cur().col);
    }
    ~TDepth() { --p.depth_; }
  };

  TExpr* NewExpr(EK kind, const TToken& at) {
    TExpr* e = prog_.NewExpr();
    e->kind = kind;
    e->line = at.line;
    e->col = at.col;
    return e;
  }

  // A local may not reuse the name of one of its procedure's parameters. Other duplicate checks
  // are done by DeclareIn.
  std::int32_t DeclareLocal(TProc& proc, const ustring& name, const TToken& at) {
    for (std::size_t i = 0; i < proc.params.size(); ++i)
      if (CompareText(proc.params[i].name, name, true) == 0) Fail(1041, at.line, at.col);
    return DeclareIn(proc.locals, name, at);
  }
  // Rejects a second declared entry with the same name. For a class's field list it also rejects
  // names of procedures already parsed in that class; ParseProc checks the reverse order against
  // fields. It returns the index of the new entry.
  std::int32_t DeclareIn(std::vector<TLocalDecl>& list, const ustring& name, const TToken& at) {
    for (const TLocalDecl& l : list)
      if (l.declared && CompareText(l.name, name, true) == 0) Fail(1041, at.line, at.col);
    if (class_ && &list == &class_->fields) {
      for (const auto& p : class_->procs)
        if (CompareText(p->name, name, true) == 0) Fail(1041, at.line, at.col);
    }
    TLocalDecl d;
    d.name = name;
    d.declared = true;
    list.push_back(std::move(d));
    return static_cast<std::int32_t>(list.size()) - 1;
  }

  // Requires a non-keyword identifier, which includes bracketed names, and returns its text.
  ustring TakeName() {
    if (Cur().kind != TK::Ident || (Cur().kw != KW::None)) Fail(1010, Cur().line, Cur().col);
    return Take().text;
  }

  // ---- Procedures ----

  // Sub, Function or (in a class) Property Get/Let/Set; Cur() is its keyword.
  void ParseProc(TClass* cls = nullptr, bool isPublic = true, bool isDefault = false) {
    const TToken& start = Cur();
    auto proc = std::make_unique<TProc>();
    if (start.kw == KW::Property) {
      Take();
      if (IsKw(KW::Let)) proc->kind = ProcKind::PropertyLet;
      else if (IsKw(KW::Set)) proc->kind = ProcKind::PropertySet;
      else if (IsWord(Cur(), "get")) proc->kind = ProcKind::PropertyGet;
      else Fail(1049, Cur().line, Cur().col);
      Take();
    } else {
      proc->kind = start.kw == KW::Function ? ProcKind::Function : ProcKind::Sub;
      Take();
    }
    const bool isFunction = proc->kind == ProcKind::Function || proc->kind == ProcKind::PropertyGet;
    const bool isProperty = start.kw == KW::Property;
    if (isDefault && !isFunction) Fail(1058, start.line, start.col);
    proc->isFunction = isFunction;
    proc->isPublic = isPublic;
    proc->isDefault = isDefault;
    proc->cls = cls;
    proc->line = start.line;
    proc->col = start.col;
    proc->name = TakeName();
    proc->name8 = ToUtf8(proc->name);
    // Top-level names must be unique across procedures and classes. Inside a class, a property may
    // share its name with a property of a different kind: Property Get X followed by Property Let
    // X passes. A second Property Get X, or any property sharing a Sub's or Function's name,
    // fails, as do duplicate Subs and Functions.
    if (!cls) {
      if (prog_.FindProc(proc->name) || prog_.FindClass(proc->name)) Fail(1041, start.line, start.col);
    } else {
      for (const TLocalDecl& f : cls->fields)
        if (CompareText(f.name, proc->name, true) == 0) Fail(1041, start.line, start.col);
      for (const auto& q : cls->procs)
        if (CompareText(q->name, proc->name, true) == 0 && (!isProperty || q->kind == proc->kind ||
                                                            q->kind == ProcKind::Sub || q->kind == ProcKind::Function))
          Fail(1041, start.line, start.col);
    }
    if (Cur().kind == TK::LParen) {
      Take();
      while (Cur().kind != TK::RParen) {
        TParamDecl p;
        // ByVal clears byRef; with ByRef or no keyword, the default from TParamDecl stays.
        if (IsKw(KW::ByVal)) {
          p.byRef = false;
          Take();
        } else if (IsKw(KW::ByRef)) {
          Take();
        }
        const TToken& at = Cur();
        p.name = TakeName();
        // The "()" of an array parameter is only consumed here.
        if (Cur().kind == TK::LParen) {  // an array parameter: "a()"
          Take();
          Expect(TK::RParen, 1006);
        }
        for (const TParamDecl& q : proc->params)
          if (CompareText(q.name, p.name, true) == 0) Fail(1041, at.line, at.col);
        proc->params.push_back(std::move(p));
        if (Cur().kind == TK::Comma) {
          Take();
          continue;
        }
        if (Cur().kind != TK::RParen) Fail(1006, Cur().line, Cur().col);
      }
      Take();
    }
    // Property Let and Property Set need at least one parameter.
    if ((proc->kind == ProcKind::PropertyLet || proc->kind == ProcKind::PropertySet) && proc->params.empty())
      Fail(1054, start.line, start.col);
    // Class_Initialize and Class_Terminate must be Subs without parameters when declared inside a
    // class.
    if (cls && proc->kind == ProcKind::Sub && !proc->params.empty() &&
        (CompareText(proc->name, u"Class_Initialize", true) == 0 ||
         CompareText(proc->name, u"Class_Terminate", true) == 0))
      Fail(1053, start.line, start.col);
    EndOfStatement();
    // proc_ is restored after the body, so later top-level declarations go back to main. inProc_
    // can be reset to 0 because ParseBlock rejects nested procedures, which leaves 0 as the only
    // outer value.
    TProc* saved = proc_;
    proc_ = proc.get();
    // Exit checks this value: 1 for Function or Property Get, 2 for Sub, 3 for any property.
    inProc_ = isProperty ? 3 : (isFunction ? 1 : 2);
    proc->body = ParseBlock();
    inProc_ = 0;
    proc_ = saved;
    const std::int32_t err = isProperty ? 1050 : (isFunction ? 1015 : 1016);
    ExpectKw(KW::End, err);
    ExpectKw(isProperty ? KW::Property : (isFunction ? KW::Function : KW::Sub), err);
    EndOfStatement();
    // The procedure is added only after its body parses, so the duplicate checks of later
    // procedures see it, while its own body does not.
    if (cls) cls->procs.push_back(std::move(proc));
    else prog_.procs.push_back(std::move(proc));
  }

  // Class name ... End Class: variables (Public, Private, Dim) and procedures.
  void ParseClass() {
    const TToken& start = Cur();
    Take();
    auto cls = std::make_unique<TClass>();
    cls->line = start.line;
    cls->col = start.col;
    cls->name = TakeName();
    cls->name8 = ToUtf8(cls->name);
    if (prog_.FindProc(cls->name) || prog_.FindClass(cls->name)) Fail(1041, start.line, start.col);
    EndOfStatement();
    class_ = cls.get();
    inClass_ = true;
    bool haveDefault = false;
    SkipBreaks();
    while (!(IsKw(KW::End) && Peek(1).kw == KW::Class)) {
      const TToken& at = Cur();
      if (at.kind == TK::End) Fail(1014, at.line, at.col);
      bool isPublic = true, visibility = false, isDefault = false;
      if (IsKw(KW::Public) || IsKw(KW::Private)) {
        isPublic = IsKw(KW::Public);
        visibility = true;
        Take();
        if (IsWord(Cur(), "default")) {
          if (!isPublic) Fail(1057, Cur().line, Cur().col);
          Take();
          isDefault = true;
          if (haveDefault) Fail(1052, at.line, at.col);
          haveDefault = true;
        }
      }
      if (IsKw(KW::Sub) || IsKw(KW::Function) || IsKw(KW::Property)) {
        ParseProc(cls.get(), isPublic, isDefault);
      } else if (isDefault) {
        Fail(1058, Cur().line, Cur().col);
      } else if (visibility || IsKw(KW::Dim)) {
        if (IsKw(KW::Dim)) Take();
        const std::size_t first = cls->fields.size();
        // proc_ is main here, so ParseDimInto takes the DeclareIn path for the field list.
        ParseDimInto(cls->fields);
        // Fields declared with plain Dim keep isPublic true, the value it starts with.
        for (std::size_t i = first; i < cls->fields.size(); ++i) cls->fields[i].isPublic = isPublic;
        EndOfStatement();
      } else {
        Fail(1024, at.line, at.col);
      }
      SkipBreaks();
    }
    // Consumes the End and Class tokens that ended the loop.
    Take();
    Take();
    EndOfStatement();
    class_ = nullptr;
    inClass_ = false;
    prog_.classes.push_back(std::move(cls));
  }

  // ---- Blocks ----

  bool AtBlockEnd() const {
    if (Cur().kind == TK::End) return true;
    if (Cur().kind != TK::Ident) return false;
    switch (Cur().kw) {
      case KW::End: case KW::Else: case KW::ElseIf: case KW::Next: case KW::Loop: case KW::Wend:
      case KW::Case:
        return true;
      default:
        return false;
    }
  }

  // Leaves the closing keyword unconsumed; each caller checks that it is the keyword it expects.
  // Declarations that belong only at top level or in a class fail here.
  TBlock ParseBlock() {
    TDepth depth(*this);
    TBlock block;
    SkipBreaks();
    while (!AtBlockEnd()) {
      if (IsKw(KW::Sub) || IsKw(KW::Function) || IsKw(KW::Option) || IsKw(KW::Public) ||
          IsKw(KW::Private) || IsKw(KW::Class) || IsKw(KW::Property))
        Fail(1024, Cur().line, Cur().col);
      ParseStatementInto(block, false);
      SkipBreaks();
    }
    return block;
  }

  // ---- Statements ----

  TStmt* NewStmt(SK kind, const TToken& at) {
    TStmt* s = prog_.NewStmt();
    s->kind = kind;
    s->line = at.line;
    s->col = at.col;
    return s;
  }

  // Dispatches on a leading keyword. inline_ is true for statements inside a single-line If, where
  // Finish checks the statement end without consuming it. If handles its own ending and returns
  // without calling Finish. Let is dropped, and Me falls through to the assignment-or-call path
  // along with plain names and leading dots.
  void ParseStatementInto(TBlock& block, bool inline_) {
    const TToken& at = Cur();
    if (at.kind == TK::Ident && at.kw != KW::None) {
      switch (at.kw) {
        case KW::Dim:
          Take();
          ParseDimList(block, true);
          return Finish(inline_);
        case KW::Const:
          Take();
          ParseConst();
          return Finish(inline_);
        case KW::ReDim: return block.push_back(ParseReDim()), Finish(inline_);
        case KW::Erase: {
          TStmt* s = NewStmt(SK::Erase, at);
          Take();
          // Each Erase operand is parsed as a chain, so "Erase a, b" stores two expressions.
          s->exprs.push_back(ParseChain(false));
          while (Cur().kind == TK::Comma) {
            Take();
            s->exprs.push_back(ParseChain(false));
          }
          block.push_back(s);
          return Finish(inline_);
        }
        case KW::If: return block.push_back(ParseIf()), (void)0;
        case KW::For: return block.push_back(ParseFor()), Finish(inline_);
        case KW::Do: return block.push_back(ParseDo()), Finish(inline_);
        case KW::While: return block.push_back(ParseWhile()), Finish(inline_);
        case KW::Select: return block.push_back(ParseSelect()), Finish(inline_);
        case KW::With: return block.push_back(ParseWith()), Finish(inline_);
        case KW::Exit: return block.push_back(ParseExit()), Finish(inline_);
        case KW::On: return block.push_back(ParseOnError()), Finish(inline_);
        case KW::Call: {
          Take();
          TStmt* s = NewStmt(SK::Call, at);
          s->target = ParseChain(false);
          // "Call" followed by a literal fails; other primaries pass through.
          if (s->target->kind == EK::Literal) Fail(1010, at.line, at.col);
          block.push_back(s);
          return Finish(inline_);
        }
        case KW::Set: {
          Take();
          TStmt* s = NewStmt(SK::Set, at);
          s->target = ParseChain(false);
          CheckAssignable(s->target, at);
          Expect(TK::Eq, 1011);
          s->value = ParseExpr();
          block.push_back(s);
          return Finish(inline_);
        }
        case KW::Let:
          Take();
          break;
        case KW::Me:
          if (!inClass_) Fail(1037, at.line, at.col);
          break;
        case KW::Class: case KW::Property:
          Fail(1024, at.line, at.col);
        default:
          Fail(1024, at.line, at.col);
      }
    }
    if (Cur().kind != TK::Ident && Cur().kind != TK::Dot) Fail(1024, Cur().line, Cur().col);
    block.push_back(ParseAssignOrCall());
    Finish(inline_);
  }

  // Inline statements leave their separator for ParseInlineStatements, which loops over colons.
  void Finish(bool inline_) {
    if (inline_) {
      if (!AtStatementEnd()) Fail(1025, Cur().line, Cur().col);
      return;
    }
    EndOfStatement();
  }

  // Only plain names, calls (covering indexed elements) and members pass this check.
  void CheckAssignable(TExpr* e, const TToken& at) {
    if (e->kind != EK::Name && e->kind != EK::Call && e->kind != EK::Member) Fail(1024, at.line, at.col);
  }

  // Parses the statement head as a chain, recording the last '(' index and the expression before
  // it. With '=', this is an assignment. Otherwise it is a call: if the statement ends right after
  // the head, the head is the call. If more follows, the arguments were written without
  // parentheses, and the cursor rewinds to the last '(' so that "Foo (a) + 1, b" reparses "(a) +
  // 1" as the first argument.
  TStmt* ParseAssignOrCall() {
    const TToken& at = Cur();
    std::size_t lastParen = 0;
    TExpr* lastTarget = nullptr;
    TExpr* head = ParseChain(true, &lastParen, &lastTarget);
    if (Cur().kind == TK::Eq) {
      CheckAssignable(head, at);
      Take();
      TStmt* s = NewStmt(SK::Assign, at);
      s->target = head;
      s->value = ParseExpr();
      // x = x & y: appended in place.
      if (head->kind == EK::Name && s->value->kind == EK::Binary && s->value->op == BinOp::Concat &&
          s->value->target->kind == EK::Name && !s->value->target->inParens &&
          CompareText(s->value->target->name, head->name, true) == 0)
        s->appendSelf = true;
      return s;
    }
    if (head->kind == EK::Literal || head->kind == EK::Binary || head->kind == EK::Neg ||
        head->kind == EK::Not || head->kind == EK::WithObj)
      Fail(1024, at.line, at.col);
    TStmt* s = NewStmt(SK::Call, at);
    if (AtStatementEnd()) {
      // "Foo(a, b)" as a whole statement fails with 1044. "Foo(a)" passes, with its single
      // argument marked as parenthesised.
      if (head->parens && head->args.size() >= 2 && (head->kind == EK::Call || head->kind == EK::Member))
        Fail(1044, at.line, at.col);
      if (head->parens && head->args.size() == 1) head->args[0]->inParens = true;
      s->target = head;
      return s;
    }
    // Arguments without parentheses: "Foo a, b", "Foo (a) + 1, b".
    TExpr* callee = head;
    if (lastTarget) {
      p_ = lastParen;
      // For "o.M (1) + 2, 3", the head is Member M, which took (1) as its arguments. Clearing them
      // and rewinding yields the arguments "(1) + 2" and 3. For "Foo (1) + 2", the callee is the
      // Name Foo and gets a new Call node.
      if (lastTarget->kind == EK::Member && lastTarget == head) {
        head->args.clear();
        head->parens = false;
        callee = head;
      } else {
        callee = lastTarget;
      }
    }
    TExpr* call = callee;
    // A Member holds its own arguments; any other callee is wrapped in a Call node. For example,
    // "Foo a, b" becomes Call(Foo, [a, b]).
    if (callee->kind != EK::Member) {
      call = NewExpr(EK::Call, at);
      call->target = callee;
    }
    ParseArgList(call->args, false);
    call->parens = false;
    s->target = call;
    return s;
  }

  // An empty slot becomes a Missing literal: "f(1,,3)" gives [1, Missing, 3] and "f(1,)" gives [1,
  // Missing], while "f()" gives no arguments. Without parentheses the list ends at the statement
  // end.
  void ParseArgList(std::vector<TExpr*>& args, bool inParens) {
    TK close = inParens ? TK::RParen : TK::End;
    auto atEnd = [&] { return inParens ? Cur().kind == close : AtStatementEnd(); };
    if (atEnd()) return;
    for (;;) {
      if (Cur().kind == TK::Comma || atEnd()) {
        TExpr* missing = NewExpr(EK::Literal, Cur());
        missing->value = TValue::Missing();
        args.push_back(missing);
      } else {
        args.push_back(ParseExpr());
      }
      if (Cur().kind == TK::Comma) {
        Take();
        continue;
      }
      break;
    }
  }

  // Declarations go to the current procedure's locals (main's at top level), so Dim adds no
  // statement to the block.
  void ParseDimList(TBlock&, bool) { ParseDimInto(proc_->locals); }

  // For each name, the entry is declared first and then given bounds. "()" marks a dynamic array.
  // Otherwise each bound must be a numeric literal with an optional leading minus, a whole number
  // from -1 to 0x7FFFFFF. For example, "Dim a(10, -1)" gives dims [10, -1], while "Dim a(1.5)" and
  // "Dim a(n)" fail. At most 60 dimensions are allowed.
  void ParseDimInto(std::vector<TLocalDecl>& list) {
    for (;;) {
      const TToken& at = Cur();
      ustring name = TakeName();
      std::int32_t idx = &list == &proc_->locals ? DeclareLocal(*proc_, name, at) : DeclareIn(list, name, at);
      if (Cur().kind == TK::LParen) {
        Take();
        TLocalDecl& d = list[static_cast<std::size_t>(idx)];
        if (Cur().kind == TK::RParen) {
          d.dynamicArray = true;
        } else {
          for (;;) {
            bool negative = false;
            if (Cur().kind == TK::Minus) negative = true, Take();
            if (Cur().kind != TK::Number) Fail(1026, Cur().line, Cur().col);
            double v = ToDouble(Take().value);
            if (negative) v = -v;
            if (v < -1 || v > 0x7FFFFFF || v != static_cast<std::int32_t>(v)) Fail(1026, at.line, at.col);
            d.dims.push_back(static_cast<std::int32_t>(v));
            if (Cur().kind == TK::Comma) {
              Take();
              continue;
            }
            break;
          }
          if (d.dims.size() > 60) Fail(1002, at.line, at.col);
        }
        Expect(TK::RParen, 1006);
      }
      if (Cur().kind != TK::Comma) break;
      Take();
    }
  }

  // Each constant is declared as a local of the current procedure, flagged isConst, and keeps its
  // unevaluated value expression. The reference d is taken only after ParseExpr, because the index
  // stays valid where a reference could dangle.
  void ParseConst() {
    for (;;) {
      const TToken& at = Cur();
      ustring name = TakeName();
      std::int32_t idx = DeclareLocal(*proc_, name, at);
      Expect(TK::Eq, 1011);
      TExpr* value = ParseExpr();
      TLocalDecl& d = proc_->locals[static_cast<std::size_t>(idx)];
      d.isConst = true;
      d.constValue = value;
      if (Cur().kind != TK::Comma) break;
      Take();
    }
  }

  // Each target becomes a Call over its Name, holding the bound expressions. Unlike Dim, these
  // bounds may be any expressions, but an empty "()" fails with 1023.
  TStmt* ParseReDim() {
    TStmt* s = NewStmt(SK::ReDim, Cur());
    Take();
    if (IsWord(Cur(), "preserve")) {
      Take();
      s->preserve = true;
    }
    for (;;) {
      const TToken& at = Cur();
      TExpr* name = NewExpr(EK::Name, at);
      name->name = TakeName();
      name->name8 = ToUtf8(name->name);
      TExpr* call = NewExpr(EK::Call, at);
      call->target = name;
      call->parens = true;
      Expect(TK::LParen, 1005);
      ParseArgList(call->args, true);
      Expect(TK::RParen, 1006);
      if (call->args.empty()) Fail(1023, at.line, at.col);
      s->exprs.push_back(call);
      if (Cur().kind != TK::Comma) break;
      Take();
    }
    return s;
  }

  // Text after Then on the same line selects the single-line form, where a trailing "End If" is
  // also consumed. Otherwise this is the block form, with ElseIf and Else arms. blocks[i] belongs
  // to conds[i], and when hasElse is set the last block is the Else. For example, "If a Then x
  // ElseIf b Then y Else z End If" gives conds [a, b] and blocks [x, y, z].
  TStmt* ParseIf() {
    TDepth depth(*this);
    TStmt* s = NewStmt(SK::If, Cur());
    Take();
    s->conds.push_back(ParseExpr());
    ExpectKw(KW::Then, 1017);
    if (Cur().kind != TK::Newline && Cur().kind != TK::End && Cur().kind != TK::Colon) {
      // Single-line form: If c Then a : b Else d : e
      ++singleLineIf_;
      s->blocks.emplace_back(ParseInlineStatements());
      if (IsKw(KW::Else)) {
        Take();
        s->hasElse = true;
        s->blocks.emplace_back(ParseInlineStatements());
      }
      --singleLineIf_;
      if (IsKw(KW::End) && Peek(1).kw == KW::If) {
        Take();
        Take();
      }
      EndOfStatement();
      return s;
    }
    // Statements inside a block If must not stop at Else, so the counter is cleared for the block
    // and restored afterwards.
    int saved = singleLineIf_;
    singleLineIf_ = 0;
    s->blocks.push_back(ParseBlock());
    for (;;) {
      if (IsKw(KW::ElseIf)) {
        Take();
        s->conds.push_back(ParseExpr());
        ExpectKw(KW::Then, 1017);
        s->blocks.push_back(ParseBlock());
        continue;
      }
      if (IsKw(KW::Else)) {
        Take();
        s->hasElse = true;
        s->blocks.push_back(ParseBlock());
      }
      break;
    }
    ExpectKw(KW::End, 1014);
    ExpectKw(KW::If, 1012);
    singleLineIf_ = saved;
    EndOfStatement();
    return s;
  }

  // Reads colon-separated statements until a line break, End, Else or "End If". A nested If is
  // parsed here with its own arms, so an Else binds to the innermost If: in "If a Then If b Then x
  // Else y", the Else belongs to the If on b.
  TBlock ParseInlineStatements() {
    TBlock block;
    for (;;) {
      while (Cur().kind == TK::Colon) Take();
      if (Cur().kind == TK::Newline || Cur().kind == TK::End || IsKw(KW::Else) ||
          (IsKw(KW::End) && Peek(1).kw == KW::If))
        break;
      if (IsKw(KW::If)) {
        // A nested single-line If.
        TDepth depth(*this);
        TStmt* s = NewStmt(SK::If, Cur());
        Take();
        s->conds.push_back(ParseExpr());
        ExpectKw(KW::Then, 1017);
        s->blocks.emplace_back(ParseInlineStatements());
        if (IsKw(KW::Else)) {
          Take();
          s->hasElse = true;
          s->blocks.emplace_back(ParseInlineStatements());
        }
        block.push_back(s);
        continue;
      }
      ParseStatementInto(block, true);
    }
    return block;
  }

  // A loop variable must be a single non-keyword name; members and indexed elements fail with
  // 1040.
  TExpr* ParseLoopVariable() {
    const TToken& at = Cur();
    TExpr* v = NewExpr(EK::Name, at);
    if (Cur().kind != TK::Ident || Cur().kw != KW::None) Fail(1040, at.line, at.col);
    v->name = Take().text;
    v->name8 = ToUtf8(v->name);
    return v;
  }

  // Handles both For Each and counted For loops. loops_[1] counts enclosing For loops so that Exit
  // For can be checked. The optional name after Next is consumed without being compared to the
  // loop variable, and the caller's Finish ends the statement.
  TStmt* ParseFor() {
    const TToken& at = Cur();
    Take();
    if (IsKw(KW::Each)) {
      Take();
      TStmt* s = NewStmt(SK::ForEach, at);
      s->target = ParseLoopVariable();
      ExpectKw(KW::In, 1046);
      s->value = ParseExpr();
      EndOfStatement();
      ++loops_[1];
      s->blocks.push_back(ParseBlock());
      --loops_[1];
      ExpectKw(KW::Next, 1020);
      if (Cur().kind == TK::Ident && Cur().kw == KW::None) Take();
      return s;
    }
    TStmt* s = NewStmt(SK::For, at);
    s->target = ParseLoopVariable();
    Expect(TK::Eq, 1011);
    s->value = ParseExpr();
    ExpectKw(KW::To, 1013);
    s->to = ParseExpr();
    if (IsWord(Cur(), "step")) {
      Take();
      s->step = ParseExpr();
    }
    EndOfStatement();
    ++loops_[1];
    s->blocks.push_back(ParseBlock());
    --loops_[1];
    ExpectKw(KW::Next, 1020);
    if (Cur().kind == TK::Ident && Cur().kw == KW::None) Take();
    return s;
  }

  // The condition can sit after Do or after Loop, but not both; a second condition fails at Loop.
  // Without a condition, doKind keeps its initial value. loops_[0] counts enclosing Do loops for
  // Exit Do.
  TStmt* ParseDo() {
    TStmt* s = NewStmt(SK::Do, Cur());
    Take();
    if (IsKw(KW::While) || IsKw(KW::Until)) {
      s->doKind = IsKw(KW::While) ? DoKind::PreWhile : DoKind::PreUntil;
      Take();
      s->value = ParseExpr();
    }
    if (!AtStatementEnd()) Fail(1028, Cur().line, Cur().col);
    EndOfStatement();
    ++loops_[0];
    s->blocks.push_back(ParseBlock());
    --loops_[0];
    ExpectKw(KW::Loop, 1019);
    if (IsKw(KW::While) || IsKw(KW::Until)) {
      if (s->value) Fail(1025, Cur().line, Cur().col);
      s->doKind = IsKw(KW::While) ? DoKind::PostWhile : DoKind::PostUntil;
      Take();
      s->value = ParseExpr();
    }
    return s;
  }

  // While does not touch the loop counters, so Exit Do or Exit For inside it passes only when an
  // enclosing Do or For exists.
  TStmt* ParseWhile() {
    TStmt* s = NewStmt(SK::While, Cur());
    Take();
    s->value = ParseExpr();
    EndOfStatement();
    s->blocks.push_back(ParseBlock());
    ExpectKw(KW::Wend, 1018);
    return s;
  }

  // cases[i] pairs with blocks[i]. Case Else is stored as an empty value list with hasElse set,
  // and any Case after it, including a second Case Else, fails. A colon may follow the case values
  // on the same line.
  TStmt* ParseSelect() {
    TStmt* s = NewStmt(SK::Select, Cur());
    Take();
    ExpectKw(KW::Case, 1021);
    s->value = ParseExpr();
    EndOfStatement();
    SkipBreaks();
    while (IsKw(KW::Case)) {
      const TToken& at = Cur();
      Take();
      std::vector<TExpr*> values;
      if (IsKw(KW::Else)) {
        if (s->hasElse) Fail(1002, at.line, at.col);
        Take();
        s->hasElse = true;
      } else {
        if (s->hasElse) Fail(1002, at.line, at.col);
        values.push_back(ParseExpr());
        while (Cur().kind == TK::Comma) {
          Take();
          values.push_back(ParseExpr());
        }
      }
      if (Cur().kind == TK::Colon) Take();
      s->cases.push_back(std::move(values));
      s->blocks.push_back(ParseBlock());
    }
    ExpectKw(KW::End, 1014);
    ExpectKw(KW::Select, 1022);
    return s;
  }

  // with_ counts enclosing With blocks; a leading '.' in a chain is accepted only while it is
  // above zero.
  TStmt* ParseWith() {
    TStmt* s = NewStmt(SK::With, Cur());
    Take();
    s->target = ParseExpr();
    EndOfStatement();
    ++with_;
    s->blocks.push_back(ParseBlock());
    --with_;
    ExpectKw(KW::End, 1014);
    ExpectKw(KW::With, 1029);
    return s;
  }

  // Each Exit form is accepted only inside its construct. For example, "Exit For" needs an
  // enclosing For, and "Exit Sub" inside a Function fails with 1039.
  TStmt* ParseExit() {
    const TToken& at = Cur();
    TStmt* s = NewStmt(SK::Exit, at);
    Take();
    if (IsKw(KW::Do) && loops_[0] > 0) s->exitKind = ExitKind::Do;
    else if (IsKw(KW::For) && loops_[1] > 0) s->exitKind = ExitKind::For;
    else if (IsKw(KW::Function) && inProc_ == 1) s->exitKind = ExitKind::Function;
    else if (IsKw(KW::Sub) && inProc_ == 2) s->exitKind = ExitKind::Sub;
    else if (IsKw(KW::Property) && inProc_ == 3) s->exitKind = ExitKind::Property;
    else Fail(1039, at.line, at.col);
    Take();
    return s;
  }

  // Only "On Error Resume Next" and "On Error GoTo 0" are accepted. The 0 may be any numeric
  // literal equal to zero, such as 0.0.
  TStmt* ParseOnError() {
    const TToken& at = Cur();
    Take();
    if (!IsWord(Cur(), "error")) Fail(1002, Cur().line, Cur().col);
    Take();
    if (IsWord(Cur(), "resume")) {
      Take();
      ExpectKw(KW::Next, 1002);
      return NewStmt(SK::OnErrorResumeNext, at);
    }
    if (IsWord(Cur(), "goto")) {
      Take();
      if (Cur().kind == TK::Number && ToDouble(Cur().value) == 0) {
        Take();
        return NewStmt(SK::OnErrorGoto0, at);
      }
    }
    Fail(1002, Cur().line, Cur().col);
  }

  // ---- Expressions ----

  // Name or member chain with calls: a.b(1).c, .x (inside With), f(1)(2).
  TExpr* ParseChain(bool statementHead, std::size_t* lastParen = nullptr,
                    TExpr** lastTarget = nullptr) {
    TDepth depth(*this);
    const TToken& at = Cur();
    TExpr* e;
    if (Cur().kind == TK::Dot) {
      if (with_ == 0) Fail(1024, at.line, at.col);
      e = NewExpr(EK::WithObj, at);
      e = ParseMember(e);
    } else if (Cur().kind == TK::Ident && Cur().kw == KW::None) {
      e = NewExpr(EK::Name, at);
      e->name = Take().text;
      e->name8 = ToUtf8(e->name);
    } else if (Cur().kind == TK::Ident && Cur().kw == KW::Me) {
      if (!inClass_) Fail(1037, at.line, at.col);
      e = NewExpr(EK::Me, at);
      Take();
    } else {
      return ParsePrimary();
    }
    return ParsePostfix(e, statementHead, lastParen, lastTarget);
  }

  // The member name may be any identifier, keywords included, so "o.End" parses as a member.
  TExpr* ParseMember(TExpr* object) {
    Take();  // '.'
    const TToken& at = Cur();
    if (Cur().kind != TK::Ident) Fail(1010, at.line, at.col);
    TExpr* m = NewExpr(EK::Member, at);
    m->target = object;
    m->name = Take().text;
    m->name8 = ToUtf8(m->name);
    return m;
  }

  // Applies member and call suffixes in a loop and fails with 28 once a chain has 257 of them.
  // Parentheses right after a bare member become that member's own argument list, so "o.M(1)" is a
  // single Member. Other parentheses wrap the chain in a Call: "f(1)(2)" becomes Call(Call(f,
  // [1]), [2]). At a statement head, a spaced '.' ends the chain, so "Foo .x" passes .x as an
  // argument.
  TExpr* ParsePostfix(TExpr* e, bool statementHead, std::size_t* lastParen, TExpr** lastTarget) {
    for (int length = 0;; ++length) {
      if (length > 256) Fail(28, Cur().line, Cur().col);
      if (Cur().kind == TK::Dot && !(statementHead && Cur().spaceBefore)) {
        // A member after a parenthesised group means the group is no longer the last suffix, so
        // ParseAssignOrCall must not rewind to it.
        if (lastTarget) *lastTarget = nullptr;
        e = ParseMember(e);
        continue;
      }
      if (Cur().kind == TK::LParen) {
        std::size_t at = p_;
        TExpr* before = e;
        Take();
        if (e->kind == EK::Member && !e->parens && e->args.empty()) {
          e->parens = true;
          ParseArgList(e->args, true);
        } else {
          TExpr* call = NewExpr(EK::Call, t_[at]);
          call->target = e;
          call->parens = true;
          ParseArgList(call->args, true);
          e = call;
        }
        Expect(TK::RParen, 1006);
        if (lastParen) *lastParen = at;
        if (lastTarget) *lastTarget = before;
        continue;
      }
      return e;
    }
  }

  // Precedence from loosest to tightest: Imp, Eqv, Xor, Or, And, Not, comparisons and Is, &, + and
  // -, Mod, \, * and /, unary sign, ^. All binary levels are left-associative, so "a + b * c"
  // gives Add(a, Mul(b, c)) and "1 = 2 = 3" gives Eq(Eq(1, 2), 3).
  TExpr* ParseExpr() {
    TDepth depth(*this);
    return ParseImp();
  }

  TExpr* MakeBinary(BinOp op, TExpr* l, TExpr* r, const TToken& at) {
    TExpr* e = NewExpr(EK::Binary, at);
    e->op = op;
    e->target = l;
    e->right = r;
    return e;
  }

  TExpr* ParseImp() {
    TExpr* l = ParseEqv();
    while (IsKw(KW::Imp)) {
      const TToken& at = Take();
      l = MakeBinary(BinOp::Imp, l, ParseEqv(), at);
    }
    return l;
  }
  TExpr* ParseEqv() {
    TExpr* l = ParseXor();
    while (IsKw(KW::Eqv)) {
      const TToken& at = Take();
      l = MakeBinary(BinOp::Eqv, l, ParseXor(), at);
    }
    return l;
  }
  TExpr* ParseXor() {
    TExpr* l = ParseOr();
    while (IsKw(KW::Xor)) {
      const TToken& at = Take();
      l = MakeBinary(BinOp::Xor, l, ParseOr(), at);
    }
    return l;
  }
  TExpr* ParseOr() {
    TExpr* l = ParseAnd();
    while (IsKw(KW::Or)) {
      const TToken& at = Take();
      l = MakeBinary(BinOp::Or, l, ParseAnd(), at);
    }
    return l;
  }
  TExpr* ParseAnd() {
    TExpr* l = ParseNot();
    while (IsKw(KW::And)) {
      const TToken& at = Take();
      l = MakeBinary(BinOp::And, l, ParseNot(), at);
    }
    return l;
  }
  // Not binds looser than comparisons, so "Not a = b" gives Not(Eq(a, b)). The guard bounds
  // recursion over chains such as "Not Not Not x".
  TExpr* ParseNot() {
    if (IsKw(KW::Not)) {
      TDepth depth(*this);
      const TToken& at = Take();
      TExpr* e = NewExpr(EK::Not, at);
      e->target = ParseNot();
      return e;
    }
    return ParseCompare();
  }
  TExpr* ParseCompare() {
    TExpr* l = ParseConcat();
    for (;;) {
      BinOp op;
      switch (Cur().kind) {
        case TK::Eq: op = BinOp::Eq; break;
        case TK::Ne: op = BinOp::Ne; break;
        case TK::Lt: op = BinOp::Lt; break;
        case TK::Gt: op = BinOp::Gt; break;
        case TK::Le: op = BinOp::Le; break;
        case TK::Ge: op = BinOp::Ge; break;
        default:
          if (IsKw(KW::Is)) {
            op = BinOp::Is;
            break;
          }
          return l;
      }
      const TToken& at = Take();
      l = MakeBinary(op, l, ParseConcat(), at);
    }
  }
  TExpr* ParseConcat() {
    TExpr* l = ParseAdd();
    while (Cur().kind == TK::Amp) {
      const TToken& at = Take();
      l = MakeBinary(BinOp::Concat, l, ParseAdd(), at);
    }
    return l;
  }
  TExpr* ParseAdd() {
    TExpr* l = ParseMod();
    while (Cur().kind == TK::Plus || Cur().kind == TK::Minus) {
      const TToken& at = Take();
      l = MakeBinary(at.kind == TK::Plus ? BinOp::Add : BinOp::Sub, l, ParseMod(), at);
    }
    return l;
  }
  TExpr* ParseMod() {
    TExpr* l = ParseIntDiv();
    while (IsKw(KW::Mod)) {
      const TToken& at = Take();
      l = MakeBinary(BinOp::Mod, l, ParseIntDiv(), at);
    }
    return l;
  }
  TExpr* ParseIntDiv() {
    TExpr* l = ParseMul();
    while (Cur().kind == TK::Backslash) {
      const TToken& at = Take();
      l = MakeBinary(BinOp::IntDiv, l, ParseMul(), at);
    }
    return l;
  }
  TExpr* ParseMul() {
    TExpr* l = ParseUnary();
    while (Cur().kind == TK::Star || Cur().kind == TK::Slash) {
      const TToken& at = Take();
      l = MakeBinary(at.kind == TK::Star ? BinOp::Mul : BinOp::Div, l, ParseUnary(), at);
    }
    return l;
  }
  // A unary plus is dropped. A minus binds looser than ^, so "-2 ^ 2" gives Neg(Pow(2, 2)). A
  // minus before an unparenthesised numeric literal folds into it. The lexer reads 32768 as a Long
  // and 2147483648 as a Double, so the two special cases restore Int -32768 and Long INT32_MIN.
  // "-(5)" stays a Neg node.
  TExpr* ParseUnary() {
    if (Cur().kind == TK::Minus || Cur().kind == TK::Plus) {
      TDepth depth(*this);
      const TToken& at = Take();
      TExpr* operand = ParseUnary();
      if (at.kind == TK::Plus) return operand;
      if (operand->kind == EK::Literal && operand->value.IsNumericType() && !operand->inParens) {
        // Fold "-5" into a literal (keeps -32768 an Integer).
        TValue v = operand->value;
        if (v.type() == VT::Long && v.i4() == 32768) operand->value = TValue::Int(-32768);
        else if (v.type() == VT::Double && v.r8() == 2147483648.0) operand->value = TValue::Long(INT32_MIN);
        else operand->value = Negate(v);
        operand->line = at.line;
        operand->col = at.col;
        return operand;
      }
      TExpr* e = NewExpr(EK::Neg, at);
      e->target = operand;
      return e;
    }
    return ParsePow();
  }
  // ^ is left-associative: "2 ^ 3 ^ 2" gives Pow(Pow(2, 3), 2). The exponent may carry signs, as
  // in "2 ^ -1".
  TExpr* ParsePow() {
    TExpr* l = ParseChain(false);
    while (Cur().kind == TK::Caret) {
      const TToken& at = Take();
      TExpr* r;
      if (Cur().kind == TK::Minus || Cur().kind == TK::Plus) {
        r = ParseUnaryPowOperand();
      } else {
        r = ParseChain(false);
      }
      l = MakeBinary(BinOp::Pow, l, r, at);
    }
    return l;
  }
  // Consumes signs recursively, so "2 ^ - - 3" gives Pow(2, Neg(Neg(3))). This never folds a minus
  // into a literal.
  TExpr* ParseUnaryPowOperand() {
    TDepth depth(*this);
    const TToken& at = Take();
    TExpr* operand = (Cur().kind == TK::Minus || Cur().kind == TK::Plus) ? ParseUnaryPowOperand()
                                                                         : ParseChain(false);
    if (at.kind == TK::Plus) return operand;
    TExpr* e = NewExpr(EK::Neg, at);
    e->target = operand;
    return e;
  }

  // Handles literals, parenthesised expressions, True, False, Empty, Null, Nothing and New.
  // Nothing is not flagged as a literal, and any other keyword here fails with 1023.
  TExpr* ParsePrimary() {
    const TToken& at = Cur();
    switch (at.kind) {
      case TK::Number: case TK::String: case TK::Date: {
        TExpr* e = NewExpr(EK::Literal, at);
        e->value = at.value;
        e->literal = true;
        Take();
        return e;
      }
      case TK::LParen: {
        Take();
        TExpr* e = ParseExpr();
        Expect(TK::RParen, 1006);
        // inParens lets negative-literal folding, the appendSelf check and single-argument call
        // statements recognise an explicit parenthesised group.
        e->inParens = true;
        return ParsePostfixOfParens(e);
      }
      case TK::Ident: {
        TExpr* e = NewExpr(EK::Literal, at);
        e->literal = true;
        switch (at.kw) {
          case KW::True: e->value = TValue::Bool(true); break;
          case KW::False: e->value = TValue::Bool(false); break;
          case KW::Empty: e->value = TValue(); break;
          case KW::Null: e->value = TValue::Null(); break;
          case KW::Nothing: e->value = TValue::Nothing(); e->literal = false; break;
        // The node was created as a literal; here it is turned into EK::New holding the class name
        // that follows.
        case KW::New: {
          Take();
          e->kind = EK::New;
          e->literal = false;
          if (Cur().kind != TK::Ident) Fail(1010, Cur().line, Cur().col);
          e->name = Take().text;
          e->name8 = ToUtf8(e->name);
          return e;
        }
          default: Fail(1023, at.line, at.col);
        }
        Take();
        return e;
      }
      default:
        Fail(1023, at.line, at.col);
    }
  }

  // Only a '.' written directly after the closing parenthesis continues the chain; a following '('
  // is not consumed here.
  TExpr* ParsePostfixOfParens(TExpr* e) {
    // "(obj).Member" is allowed.
    if (Cur().kind == TK::Dot && !Cur().spaceBefore) return ParsePostfix(e, false, nullptr, nullptr);
    return e;
  }

  std::vector<TToken> t_;
  std::size_t p_ = 0;
  TProgram& prog_;
  // The procedure whose locals receive Dim and Const declarations: main outside procedure bodies.
  TProc* proc_ = nullptr;
  std::int32_t maxNesting_;
  // Current nesting depth, maintained only through TDepth.
  std::int32_t depth_ = 0;
  // The number of single-line If statements being parsed. While it is above zero, Else ends
  // statements.
  int singleLineIf_ = 0;
  // The number of enclosing With blocks.
  int with_ = 0;
  int loops_[2] = {0, 0};  // Do, For
  int inProc_ = 0;          // 1 Function, 2 Sub, 3 Property
  TClass* class_ = nullptr;  // the class being parsed
  bool inClass_ = false;     // Me is allowed

};

// Appends one entry per line. CRLF, CR and LF each end a line, and the text after the last break
// becomes the final entry. For example, "a\r\nb" gives ["a", "b"], "a\n" gives ["a", ""], and an
// empty source gives [""]. The lines line up with the lexer's line numbering.
void SplitLines(ustring_view src, std::vector<ustring>& lines) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= src.size(); ++i) {
    if (i == src.size() || src[i] == '\n' || src[i] == '\r') {
      lines.emplace_back(src.substr(start, i - start));
      if (i < src.size() && src[i] == '\r' && i + 1 < src.size() && src[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
}

}  // namespace

// Stores the split source lines, lexes the whole source before parsing, then parses it as a full
// program. A syntax error propagates as ESyntaxError, and the unique_ptr frees the partly built
// program.
std::unique_ptr<TProgram> ParseProgram(ustring_view source, std::int32_t maxNesting) {
  auto prog = std::make_unique<TProgram>();
  SplitLines(source, prog->lines);
  TLexer lexer(source);
  std::vector<TToken> tokens = lexer.Run();
  TParser parser(std::move(tokens), *prog, maxNesting);
  parser.Run();
  return prog;
}

// Runs the same steps as ParseProgram, but either parses a single expression into prog->expression
// or a full program. allowMe lets Me appear outside a class.
std::unique_ptr<TProgram> ParseDynamic(ustring_view source, std::int32_t maxNesting, bool expression,
                                       bool allowMe) {
  auto prog = std::make_unique<TProgram>();
  SplitLines(source, prog->lines);
  TLexer lexer(source);
  std::vector<TToken> tokens = lexer.Run();
  TParser parser(std::move(tokens), *prog, maxNesting);
  if (expression) parser.RunExpression(allowMe);
  else parser.Run(allowMe);
  return prog;
}

}  // namespace qv::script
