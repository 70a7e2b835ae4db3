// qvscript: runs an administrator's VBScript file with the whole object model.
//
//   qvscript file.vbs [arguments...]
//
// The script may create every class of the object model
// (CreateObject("Quorvex.Server"), ...) and has a WScript object with Echo,
// Arguments, Quit, StdOut.Write / WriteLine, StdErr, ScriptName,
// ScriptFullName and Sleep. A script error prints
//   <file>(<line>, <column>) Error 0x<number>: <description>
// and the text of the line, and the program exits with status 1.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "automation/Automation.h"
#include "script/Script.h"
#include "store/uEncoding.h"

namespace {

using qv::TAutoObject;
using qv::TInterfaceInfo;
using qv::TMemberInfo;
using qv::TMemberKind;
using qv::TParamInfo;
using qv::TRef;
using qv::TVariant;
using qv::VarType;

// Thrown by WScript.Quit to leave the script at once; main catches it around Run and returns code
// as the exit status.
struct TQuit {
  int code;
};

// Text of an argument as Echo shows it.
std::string Shown(const TVariant& v) {
  // Null prints as "Null", an object as "Nothing" or "[object]", an array as "[array]"; every
  // other value goes through AsString.
  if (v.IsNull()) return "Null";
  if (v.IsObject()) return v.IsNothing() ? "Nothing" : "[object]";
  if (v.IsArray()) return "[array]";
  return v.AsString();
}

// Builds a member with a Variant result and optionalParams Variant parameters named Arg1, Arg2,
// ..., each with TVariant::Missing() as its default, which the handlers test with IsMissing to
// tell an omitted argument.
TMemberInfo Member(std::string name, TMemberKind kind, int optionalParams, qv::TMemberHandler handler) {
  TMemberInfo m;
  m.name = std::move(name);
  m.kind = kind;
  m.result = VarType::Variant;
  for (int i = 0; i < optionalParams; ++i)
    m.params.push_back(TParamInfo{"Arg" + std::to_string(i + 1), VarType::Variant, false, true, TVariant::Missing()});
  m.handler = std::move(handler);
  return m;
}

// A script-visible text stream over the C stream it is given; it writes through f_ and never
// closes it.
class TTextStream : public TAutoObject {
 public:
  explicit TTextStream(std::FILE* f) : f_(f) {}
  const TInterfaceInfo& Interface() const override {
    static const TInterfaceInfo info("ITextStream", "",
                                     {Member("Write", TMemberKind::Method, 1, &Write),
                                      Member("WriteLine", TMemberKind::Method, 1, &WriteLine)});
    return info;
  }

 private:
  // An omitted argument writes nothing; anything else is written as Echo would show it, without a
  // newline.
  static TVariant Write(TAutoObject& self, std::span<TVariant> args) {
    auto& s = static_cast<TTextStream&>(self);
    if (!args[0].IsMissing()) std::fputs(Shown(args[0]).c_str(), s.f_);
    return {};
  }
  // Goes through Write first, so WriteLine with no argument prints just an empty line.
  static TVariant WriteLine(TAutoObject& self, std::span<TVariant> args) {
    Write(self, args);
    std::fputc('\n', static_cast<TTextStream&>(self).f_);
    return {};
  }
  std::FILE* f_;
};

class TArguments : public TAutoObject {
 public:
  explicit TArguments(std::vector<std::string> args) : args_(std::move(args)) {}
  const TInterfaceInfo& Interface() const override {
    static const TInterfaceInfo info(
        "IArguments", "",
        {Member("Item", TMemberKind::Get, 1, &Item), Member("Count", TMemberKind::Get, 0, &Count),
         Member("Length", TMemberKind::Get, 0, &Count),
         Member("_NewEnum", TMemberKind::Get, 0, &NewEnum)});
    return info;
  }

 private:
  // The index is zero-based: with two arguments Item(0) and Item(1) succeed, while Item(2) or
  // Item(-1) raise "Subscript out of range"; an omitted index is a wrong-arguments error.
  static TVariant Item(TAutoObject& self, std::span<TVariant> args) {
    auto& a = static_cast<TArguments&>(self);
    if (args[0].IsMissing()) qv::ThrowWrongArguments("Item");
    std::int32_t i = args[0].AsInt();
    if (i < 0 || static_cast<std::size_t>(i) >= a.args_.size())
      throw qv::EQuorvexError("Subscript out of range", static_cast<std::int32_t>(0x800A0009));
    return TVariant(a.args_[static_cast<std::size_t>(i)]);
  }
  // Serves both Count and Length.
  static TVariant Count(TAutoObject& self, std::span<TVariant>) {
    return TVariant(static_cast<std::int32_t>(static_cast<TArguments&>(self).args_.size()));
  }
  // Copies the arguments into a fresh enumerator at the moment of the call, so the enumerator
  // walks a copy taken then.
  static TVariant NewEnum(TAutoObject& self, std::span<TVariant>) {
    std::vector<TVariant> items;
    for (const std::string& s : static_cast<TArguments&>(self).args_) items.emplace_back(s);
    return TVariant(qv::TEnumVariant::FromVector(std::move(items)));
  }
  std::vector<std::string> args_;
};

// The WScript named item; it makes the Arguments object and both streams once, so each read of
// Arguments, StdOut or StdErr hands the script the same object.
class TWScript : public TAutoObject {
 public:
  TWScript(std::string path, std::vector<std::string> args)
      : path_(std::move(path)),
        args_(new TArguments(std::move(args))),
        out_(new TTextStream(stdout)),
        err_(new TTextStream(stderr)) {}

  const TInterfaceInfo& Interface() const override {
    static const TInterfaceInfo info(
        "IWScript", "",
        {Member("Echo", TMemberKind::Method, 16, &Echo),
         Member("Arguments", TMemberKind::Get, 0, &Arguments),
         Member("Quit", TMemberKind::Method, 1, &Quit),
         Member("StdOut", TMemberKind::Get, 0, &StdOut),
         Member("StdErr", TMemberKind::Get, 0, &StdErr),
         Member("ScriptName", TMemberKind::Get, 0, &ScriptName),
         Member("ScriptFullName", TMemberKind::Get, 0, &ScriptFullName),
         Member("Sleep", TMemberKind::Method, 1, &Sleep),
         Member("Version", TMemberKind::Get, 0, &Version)});
    return info;
  }

 private:
  static TWScript& Self(TAutoObject& o) { return static_cast<TWScript&>(o); }
  // Up to 16 arguments joined by single spaces; Missing ones are skipped without a separator, so
  // "a", Missing, 3 prints "a 3", and no arguments print an empty line.
  static TVariant Echo(TAutoObject&, std::span<TVariant> args) {
    std::string line;
    bool first = true;
    for (const TVariant& a : args) {
      if (a.IsMissing()) continue;
      if (!first) line += ' ';
      line += Shown(a);
      first = false;
    }
    std::fputs((line + "\n").c_str(), stdout);
    return {};
  }
  static TVariant Arguments(TAutoObject& o, std::span<TVariant>) { return TVariant(Self(o).args_); }
  // An omitted code quits with status 0.
  static TVariant Quit(TAutoObject&, std::span<TVariant> args) {
    throw TQuit{args[0].IsMissing() ? 0 : args[0].AsInt()};
  }
  static TVariant StdOut(TAutoObject& o, std::span<TVariant>) { return TVariant(Self(o).out_); }
  static TVariant StdErr(TAutoObject& o, std::span<TVariant>) { return TVariant(Self(o).err_); }
  // Only the file name of the path as given: scripts/run.vbs gives run.vbs.
  static TVariant ScriptName(TAutoObject& o, std::span<TVariant>) {
    return TVariant(std::filesystem::path(Self(o).path_).filename().string());
  }
  // The error_code overload keeps a failure from throwing; absolute then yields an empty path, so
  // the script gets an empty string.
  static TVariant ScriptFullName(TAutoObject& o, std::span<TVariant>) {
    std::error_code ec;
    return TVariant(std::filesystem::absolute(Self(o).path_, ec).string());
  }
  // Zero, negative or omitted durations return at once.
  static TVariant Sleep(TAutoObject&, std::span<TVariant> args) {
    std::int32_t ms = args[0].IsMissing() ? 0 : args[0].AsInt();
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return {};
  }
  static TVariant Version(TAutoObject&, std::span<TVariant>) { return TVariant("5.8"); }

  std::string path_;
  TRef<TArguments> args_;
  TRef<TTextStream> out_, err_;
};

}  // namespace

// Exit status is 2 for a missing argument or an unreadable file, 1 for a script error or another
// EQuorvexError, the Quit code after WScript.Quit, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qvscript file.vbs [arguments...]\n");
    return 2;
  }
  std::string path = argv[1];
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "qvscript: cannot read %s\n", path.c_str());
    return 2;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A leading UTF-8 byte order mark is dropped before the encoding check, so it never reaches the
  // parser.
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
  // Scripts are UTF-8; older ones in the system's code page are read as GBK.
  std::string text = qv::IsValidUtf8(bytes) ? bytes : qv::GbkToUtf8(bytes);

  std::vector<std::string> args(argv + 2, argv + argc);
  TRef<TWScript> wscript(new TWScript(path, std::move(args)));
  int status = 0;
  try {
    qv::script::TScriptEngine engine;
    engine.SetLimits(qv::script::TScriptLimits::Unlimited());
    // A ProgID that CreateObject cannot make yields an empty reference instead of an EQuorvexError
    // escaping from the factory.
    engine.SetObjectFactory([](std::string_view progId) -> TRef<TAutoObject> {
      try {
        return qv::CreateObject(progId);
      } catch (const qv::EQuorvexError&) {
        return {};
      }
    });
    engine.AddNamedItem("WScript", wscript.get(), false);
    engine.SetScript(text);
    engine.Run();
  } catch (const TQuit& q) {
    status = q.code;
  } catch (const qv::script::EScriptError& e) {
    // Flushing stdout first keeps buffered Echo output ahead of the error text when both reach one
    // terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "%s(%d, %d) Error 0x%08X: %s\n", path.c_str(), e.line(), e.column(),
                 static_cast<unsigned>(e.number()), e.description().c_str());
    // The source line is printed, indented, only when the error carries one.
    if (!e.sourceLine().empty()) std::fprintf(stderr, "    %s\n", e.sourceLine().c_str());
    status = 1;
  } catch (const qv::EQuorvexError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "qvscript: %s\n", e.what());
    status = 1;
  }
  // Flushes output on every path, including after Quit, before returning the status.
  std::fflush(stdout);
  return status;
}
