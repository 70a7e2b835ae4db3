/*
 * Turns .asp pages into scripts and runs them. Include comments are expanded from files below the
 * page's folder. Text outside <% %> goes into numbered blocks that the script writes with
 * Response.WriteBlock, while code between the markers is copied in. Compiled pages are cached per
 * file path by modification time. RunPage gives the script engine Request, Response, Session and
 * Server objects. All of them read and write one TPageContext, which carries the request, the
 * buffered response and the shared session. Response.End and Redirect stop the script with an
 * exception that RunPage recognises by ctx.ended.
 */
#include "webhost/uPages.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "automation/Registry.h"
#include "script/Script.h"
#include "store/uStore.h"

namespace qv::webhost {

namespace {

// The top page expands at depth 0, so an include nested eight levels deep is refused.
constexpr int kMaxIncludeDepth = 8;

std::string Lower(std::string_view s) { return store::FoldCase(s); }

// Values containing CR or LF are refused or ignored for response headers, so one value cannot
// start another header line.
bool HasLineBreak(std::string_view s) {
  return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

// Replaces <!-- #include file="x" --> by the file's text (recursively). Names
// are plain relative paths without "..": an include never leaves `folder`.
std::string ExpandIncludes(std::string_view text, const std::string& folder, int depth) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    // Comments that are not includes are copied unchanged. An unclosed "<!--" ends the scan, and
    // the rest is copied as is.
    std::size_t start = text.find("<!--", pos);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find("-->", start);
    if (end == std::string_view::npos) break;
    std::string_view inner = text.substr(start + 4, end - start - 4);
    std::size_t k = inner.find_first_not_of(" \t");
    if (k == std::string_view::npos || inner.substr(k, 8) != "#include") {
      out.append(text.substr(pos, end + 3 - pos));
      pos = end + 3;
      continue;
    }
    // Only the first quoted string counts; the attribute name before it is not checked. Missing
    // quotes throw.
    std::size_t q1 = inner.find('"');
    std::size_t q2 = q1 == std::string_view::npos ? q1 : inner.find('"', q1 + 1);
    if (q2 == std::string_view::npos) throw EQuorvexError("include 指令无效");
    std::string name(inner.substr(q1 + 1, q2 - q1 - 1));
    if (depth >= kMaxIncludeDepth) throw EQuorvexError("include 嵌套太深: " + name);
    // A plain path below the page's folder.
    std::string path = folder;
    std::size_t from = 0;
    // Each segment must pass the store's name check and not begin with ".", so a ".." segment is
    // refused.
    while (from <= name.size()) {
      std::size_t slash = name.find('/', from);
      std::string part = name.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
      if (!store::IsSafePathName(part) || part[0] == '.')
        throw EQuorvexError("include 文件名无效: " + name);
      path += "/" + part;
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    store::ReadResult r = store::ReadFileEx(path);
    if (!r.ok()) throw EQuorvexError("include 文件无法读取: " + name);
    out.append(text.substr(pos, start - pos));
    // Names in an included file are relative to its own folder (still below).
    out += ExpandIncludes(r.data, path.substr(0, path.rfind('/')), depth + 1);
    pos = end + 3;
  }
  out.append(text.substr(pos));
  return out;
}

// ---- The host objects ---------------------------------------------------------------

class TRequestObject : public TAutoObject {
 public:
  // Holds a reference to the context, so it is only valid during RunPage.
  explicit TRequestObject(TPageContext& ctx) : ctx_(ctx) {}
  const TInterfaceInfo& Interface() const override {
    static const TInterfaceInfo info =
        TInterfaceBuilder<TRequestObject>("IRequest", "{6D7E1C61-0F4B-4E55-9B0E-3E1D4D1B7A01}")
            .Get<&TRequestObject::Item>("Item", {P("name")})
            .Get<&TRequestObject::Form>("Form", {P("name")})
            .Get<&TRequestObject::QueryString>("QueryString", {P("name")})
            .Get<&TRequestObject::Cookies>("Cookies", {P("name")})
            .Get<&TRequestObject::ServerVariables>("ServerVariables", {P("name")})
            .Get<&TRequestObject::TotalBytes>("TotalBytes")
            .Build();
    return info;
  }
  std::string Form(const std::string& name) const { return Joined(ctx_.form, name); }
  std::string QueryString(const std::string& name) const { return Joined(ctx_.query, name); }
  // Only the first cookie of a name is returned.
  std::string Cookies(const std::string& name) const {
    return TPageContext::Lookup(ctx_.cookies, name);
  }
  std::string ServerVariables(const std::string& name) const { return ctx_.ServerVariable(name); }
  // The first list with any value of the name answers, with all of that list's values joined.
  // Example: ?a=1 with form a=2 gives "1". Only then are server variables tried.
  std::string Item(const std::string& name) const {
    for (const auto* list : {&ctx_.query, &ctx_.form, &ctx_.cookies})
      for (const auto& [n, v] : *list)
        if (store::SameText(n, name)) return Joined(*list, name);
    return ctx_.ServerVariable(name);
  }
  std::int32_t TotalBytes() const { return ctx_.TotalBytes(); }

 private:
  // Every value of a name, joined with ", " (check boxes of one name).
  static std::string Joined(const std::vector<std::pair<std::string, std::string>>& list,
                            const std::string& name) {
    std::string out;
    bool first = true;
    for (const auto& [n, v] : list) {
      if (!store::SameText(n, name)) continue;
      if (!first) out += ", ";
      out += v;
      first = false;
    }
    return out;
  }
  TPageContext& ctx_;
};

class TResponseObject : public TAutoObject {
 public:
  TResponseObject(TPageContext& ctx, const TCompiledPage& page) : ctx_(ctx), page_(page) {}
  const TInterfaceInfo& Interface() const override {
    static const TInterfaceInfo info =
        TInterfaceBuilder<TResponseObject>("IResponse", "{6D7E1C61-0F4B-4E55-9B0E-3E1D4D1B7A02}")
            .Method<&TResponseObject::Write>("Write", {P("text")})
            .Method<&TResponseObject::WriteBlock>("WriteBlock", {P("index")})
            .Method<&TResponseObject::Redirect>("Redirect", {P("url")})
            .Method<&TResponseObject::End>("End")
            .Method<&TResponseObject::AddHeader>("AddHeader", {P("name"), P("value")})
            .Method<&TResponseObject::Clear>("Clear")
            .Method<&TResponseObject::BinaryWrite>("BinaryWrite", {P("data")})
            .Property<&TResponseObject::get_ContentType, &TResponseObject::put_ContentType>(
                "ContentType")
            .Property<&TResponseObject::get_Status, &TResponseObject::put_Status>("Status")
            .Property<&TResponseObject::get_Buffer, &TResponseObject::put_Buffer>("Buffer")
            .Put<&TResponseObject::put_Ignored>("Charset")
            .Put<&TResponseObject::put_Ignored>("Expires")
            .Build();
    return info;
  }
  // Nothing is written after End; Null and Empty write nothing.
  void Write(const TVariant& v) {
    if (ctx_.ended) return;
    if (!v.IsNull() && !v.IsEmpty()) ctx_.output += v.AsString();
  }
  // The compiled script calls this for each literal block; an index outside the block list is
  // ignored.
  void WriteBlock(std::int32_t index) {
    if (ctx_.ended || index < 0 || static_cast<std::size_t>(index) >= page_.blocks.size()) return;
    ctx_.output += page_.blocks[static_cast<std::size_t>(index)];
  }
  // Output already written is discarded, and the End call stops the script, so no code after
  // Redirect runs.
  void Redirect(const std::string& url) {
    if (HasLineBreak(url)) throw EQuorvexError("Redirect: 地址无效");
    ctx_.status = 302;
    ctx_.output.clear();
    ctx_.AddHeader("Location", url);
    End();
  }
  void End() {
    // Set before throwing, so RunPage keeps the output instead of replacing it with an error page.
    ctx_.ended = true;
    // Stops the script; the host sees `ended` and keeps what was written.
    throw EQuorvexError("Response.End", kEndCode);
  }
  // Drops what the page has written so far (before a download).
  void Clear() {
    if (!ctx_.ended) ctx_.output.clear();
  }
  // Bytes pass through the same string conversion as Write.
  void BinaryWrite(const TVariant& v) { Write(v); }
  void AddHeader(const std::string& name, const std::string& value) {
    // A colon is refused in the name so it cannot carry a value of its own.
    if (HasLineBreak(name) || HasLineBreak(value) || name.find(':') != std::string::npos)
      throw EQuorvexError("AddHeader: 无效的头");
    ctx_.AddHeader(name, value);
  }
  std::string get_ContentType() const { return ctx_.responseType; }
  void put_ContentType(const std::string& v) {
    if (HasLineBreak(v)) throw EQuorvexError("ContentType 无效");
    ctx_.responseType = v;
  }
  std::string get_Status() const { return std::to_string(ctx_.status); }
  void put_Status(const std::string& v) {
    // atoi reads a leading number, so "404 Not Found" sets 404; 0 from a non-number and codes
    // outside 100..599 leave the status unchanged.
    int code = std::atoi(v.c_str());
    if (code >= 100 && code <= 599) ctx_.status = code;
  }
  // Output is always buffered; setting Buffer, Charset or Expires is accepted and has no effect.
  bool get_Buffer() const { return true; }
  void put_Buffer(bool) {}
  void put_Ignored(const TVariant&) {}

  static constexpr std::int32_t kEndCode = static_cast<std::int32_t>(0x800A9999);

 private:
  TPageContext& ctx_;
  const TCompiledPage& page_;
};

class TSessionObject : public TAutoObject {
 public:
  explicit TSessionObject(TPageContext& ctx) : ctx_(ctx) {}
  const TInterfaceInfo& Interface() const override {
    static const TInterfaceInfo info =
        TInterfaceBuilder<TSessionObject>("ISession", "{6D7E1C61-0F4B-4E55-9B0E-3E1D4D1B7A03}")
            .Property<&TSessionObject::get_Item, &TSessionObject::put_Item>("Item", {P("name")})
            .Get<&TSessionObject::get_SessionID>("SessionID")
            .Get<&TSessionObject::get_CSRFToken>("CSRFToken")
            .Method<&TSessionObject::Abandon>("Abandon")
            .Build();
    return info;
  }
  TVariant get_Item(const std::string& name) { return ctx_.Get(name); }
  void put_Item(const std::string& name, const TVariant& value) { ctx_.Set(name, value); }
  // Pages only see the first 8 characters of the id; the full id stays in the HttpOnly cookie.
  std::string get_SessionID() const { return ctx_.session ? ctx_.session->id.substr(0, 8) : ""; }
  // The value pages put into the "_csrf" field or the X-CSRF-Token header.
  std::string get_CSRFToken() const { return ctx_.session ? ctx_.session->csrf : ""; }
  // Clears the values under the session's own lock, so later reads in the same page come back
  // empty. The host sees `abandoned` after the page, then drops the session and deletes the
  // cookie.
  void Abandon() {
    if (!ctx_.session) return;
    std::lock_guard<std::mutex> g(ctx_.session->lock);
    ctx_.session->values.clear();
    ctx_.session->names.clear();
    ctx_.session->abandoned = true;
  }

 private:
  TPageContext& ctx_;
};

class TServerObject : public TAutoObject {
 public:
  const TInterfaceInfo& Interface() const override {
    static const TInterfaceInfo info =
        TInterfaceBuilder<TServerObject>("IServerHost", "{6D7E1C61-0F4B-4E55-9B0E-3E1D4D1B7A04}")
            .Method<&TServerObject::CreateObject>("CreateObject", {P("progId")})
            .Method<&TServerObject::HTMLEncode>("HTMLEncode", {P("text")})
            .Method<&TServerObject::URLEncode>("URLEncode", {P("text")})
            .Put<&TServerObject::put_ScriptTimeout>("ScriptTimeout")
            .Method<&TServerObject::RandomCode>("RandomCode", {P("length"), P("alphabet")})
            .Build();
    return info;
  }
  TRef<TAutoObject> CreateObject(const std::string& progId) { return qv::CreateObject(progId); }
  // Null and Empty give an empty string instead of a conversion.
  std::string HTMLEncode(const TVariant& v) {
    return v.IsNull() || v.IsEmpty() ? std::string() : HtmlEncode(v.AsString());
  }
  std::string URLEncode(const TVariant& v) {
    return v.IsNull() || v.IsEmpty() ? std::string() : UrlEncode(v.AsString());
  }
  void put_ScriptTimeout(const TVariant&) {}
  // `length` characters drawn uniformly from an ASCII alphabet by the
  // system's random generator (verification codes, tokens).
  std::string RandomCode(std::int32_t length, const std::string& alphabet) {
    if (length <= 0 || length > 256 || alphabet.empty() || alphabet.size() > 256) return {};
    std::string out;
    // Rejection sampling. With 10 characters the limit is 256 - 6 = 250, bytes 250..255 are drawn
    // again, and each character keeps 25 byte values. With 256 characters every byte is kept.
    // Lengths outside 1..256 give "".
    const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
    while (out.size() < static_cast<std::size_t>(length)) {
      unsigned char b;
      if (RAND_bytes(&b, 1) != 1) throw EQuorvexError("没有随机数");
      if (b < limit) out += alphabet[b % alphabet.size()];
    }
    return out;
  }
};

}  // namespace

// ---- Compilation ------------------------------------------------------------------------

TCompiledPage CompilePage(std::string_view source, const std::string& includeRoot) {
  const std::string text = ExpandIncludes(source, includeRoot, 0);
  TCompiledPage page;
  std::size_t pos = 0;
  // Literal text goes into blocks rather than the script, so quotes and line breaks in the HTML
  // need no escaping.
  auto literal = [&](std::string_view lit) {
    if (lit.empty()) return;
    page.script += "Response.WriteBlock " + std::to_string(page.blocks.size()) + "\n";
    page.blocks.emplace_back(lit);
  };
  while (pos < text.size()) {
    std::size_t open = text.find("<%", pos);
    if (open == std::string::npos) {
      literal(std::string_view(text).substr(pos));
      break;
    }
    literal(std::string_view(text).substr(pos, open - pos));
    std::size_t close = text.find("%>", open + 2);
    // An opening <% with no closing %> throws, and the page is not cached.
    if (close == std::string::npos) throw EQuorvexError("页面缺少 %>");
    std::string_view code = std::string_view(text).substr(open + 2, close - open - 2);
    // Example: "<%=name%>" becomes "Response.Write (name)". "<%@ ... %>" produces nothing, and any
    // other block is copied with a newline after it.
    if (!code.empty() && code[0] == '=') {
      page.script += "Response.Write (" + std::string(code.substr(1)) + ")\n";
    } else if (!code.empty() && code[0] == '@') {
      // a directive (language, code page): the pages are VBScript in UTF-8
    } else {
      page.script += std::string(code) + "\n";
    }
    pos = close + 2;
  }
  return page;
}

std::shared_ptr<const TCompiledPage> TPageCache::Get(const std::string& file,
                                                     const std::string& folder) {
  // A missing file gives null, which the host answers with 404.
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return nullptr;
  const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                             st.st_mtim.tv_nsec;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = pages_.find(file);
    // Only the page file's own modification time is compared; a change to an included file shows
    // after the page file's time changes.
    if (it != pages_.end() && it->second.mtime == mtime) return it->second.page;
  }
  store::ReadResult r = store::ReadFileEx(file);
  if (!r.ok()) return nullptr;
  // Compiled outside the lock so other pages are not held up; compile errors propagate to the
  // caller.
  auto page = std::make_shared<const TCompiledPage>(CompilePage(r.data, folder));
  std::lock_guard<std::mutex> g(lock_);
  pages_[file] = Entry{mtime, page};
  return page;
}

// ---- Helpers ----------------------------------------------------------------------------

std::string HtmlEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Unreserved characters stay, a space becomes '+', and every other byte, including each UTF-8
// byte, becomes %XX. Example: "a b&c" gives "a+b%26c".
std::string UrlEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string UrlDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Empty pairs are skipped, a name without '=' gets "", and only the first '=' splits. Example:
// "a=b=c&&x" gives (a, b=c) and (x, "").
std::vector<std::pair<std::string, std::string>> ParseUrlEncoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t amp = text.find('&', pos);
    std::string_view pair = text.substr(pos, amp == std::string_view::npos ? std::string_view::npos
                                                                            : amp - pos);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(UrlDecode(pair), std::string());
      else
        out.emplace_back(UrlDecode(pair.substr(0, eq)), UrlDecode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

// ---- The context ------------------------------------------------------------------------

std::string TPageContext::Lookup(const std::vector<std::pair<std::string, std::string>>& list,
                                 std::string_view name) {
  // Names compare case-insensitively, and the first match wins.
  for (const auto& [n, v] : list)
    if (store::SameText(n, name)) return v;
  return {};
}

std::string TPageContext::ServerVariable(std::string_view name) {
  const std::string n = Lower(name);
  if (n == "remote_addr" || n == "remote_host") return remoteAddr;
  if (n == "request_method") return method;
  if (n == "script_name" || n == "url" || n == "path_info") return path;
  if (n == "query_string") return queryString;
  if (n == "http_host" || n == "server_name") return host;
  if (n == "content_type") return contentType;
  if (n == "content_length") return std::to_string(body.size());
  if (n == "https") return secure ? "on" : "off";
  // Example: "HTTP_USER_AGENT" looks up the header "user-agent". Unknown names give "".
  if (n.starts_with("http_")) {
    std::string header = n.substr(5);
    std::replace(header.begin(), header.end(), '_', '-');
    return Lookup(headers, header);
  }
  return {};
}

std::int32_t TPageContext::TotalBytes() {
  // Clamped so bodies over 2 GiB do not wrap negative.
  return static_cast<std::int32_t>(std::min<std::size_t>(body.size(), INT32_MAX));
}

// Reads continue where the last read stopped. Example: with a 10-byte body, three calls of 4 give
// 4, 4 and 2 bytes, and later calls give "".
std::string TPageContext::BinaryRead(std::int32_t count) {
  if (count <= 0 || bodyPos >= body.size()) return {};
  std::size_t n = std::min(static_cast<std::size_t>(count), body.size() - bodyPos);
  std::string chunk = body.substr(bodyPos, n);
  bodyPos += n;
  return chunk;
}

void TPageContext::SetContentType(std::string_view type) {
  // A value with a line break is silently ignored here; Response.ContentType throws instead.
  if (!HasLineBreak(type)) responseType = type;
}

void TPageContext::BinaryWrite(std::string_view bytes) {
  if (!ended) output.append(bytes);
}

void TPageContext::SetCookie(std::string_view name, std::string_view key, std::string_view value) {
  // Drops controls, spaces, ';', ',' and DEL, so a value cannot add cookie attributes. Example:
  // name "pref", key "lang" and value "zh cn" give "pref=lang=zhcn".
  auto clean = [](std::string_view s) {
    std::string out;
    for (char c : s)
      if (static_cast<unsigned char>(c) > 32 && c != ';' && c != ',' && c != 127) out += c;
    return out;
  };
  std::string cookie = clean(name) + "=" + (key.empty() ? "" : clean(key) + "=") + clean(value) +
                       "; Path=/; HttpOnly; SameSite=Lax";
  if (secure) cookie += "; Secure";
  responseHeaders.emplace_back("Set-Cookie", cookie);
}

TVariant TPageContext::Get(std::string_view name) {
  if (!session) return {};
  std::lock_guard<std::mutex> g(session->lock);
  // Names are stored lowercased, so "UserName" and "username" are the same value.
  auto it = session->values.find(Lower(name));
  return it == session->values.end() ? TVariant() : it->second;
}

void TPageContext::Set(std::string_view name, TVariant value) {
  if (!session) throw EQuorvexError("没有会话");
  std::lock_guard<std::mutex> g(session->lock);
  session->values[Lower(name)] = std::move(value);
  // Keeps the spelling last used for each name next to the lowercased key.
  session->names[Lower(name)] = std::string(name);
}

// No checks here; Response.AddHeader checks before calling this.
void TPageContext::AddHeader(std::string_view name, std::string_view value) {
  responseHeaders.emplace_back(std::string(name), std::string(value));
}

// ---- Running ----------------------------------------------------------------------------

void RunPage(const TCompiledPage& page, TPageContext& ctx) {
  // The host objects keep references to ctx and page, so they are made and released within this
  // call.
  auto request = MakeRef<TRequestObject>(ctx);
  auto response = MakeRef<TResponseObject>(ctx, page);
  auto session = MakeRef<TSessionObject>(ctx);
  auto server = MakeRef<TServerObject>();

  script::TScriptEngine engine;
  // Starts from the engine's rule limits and raises them for pages.
  script::TScriptLimits limits = script::TScriptLimits::ForRules();
  limits.maxSteps = 50'000'000;
  limits.maxMilliseconds = 20'000;
  limits.maxStringLength = 128 << 20;
  limits.maxMemoryBytes = 1ll << 30;
  limits.maxArrayElements = 4 << 20;
  limits.maxStackBytes = 0;
  engine.SetLimits(limits);
  // Pages may create the object model's classes, as Server.CreateObject does.
  engine.SetObjectFactory([](std::string_view progId) -> TRef<TAutoObject> {
    // Only registered classes can be created; other names give null.
    if (!FindClass(progId)) return nullptr;
    return qv::CreateObject(progId);
  });
  engine.AddNamedItem("Request", request.get(), false);
  engine.AddNamedItem("Response", response.get(), false);
  engine.AddNamedItem("Session", session.get(), false);
  engine.AddNamedItem("Server", server.get(), false);
  engine.SetScript(page.script);

  // Makes ctx the current web host for this run, so objects such as VerifyCode write their content
  // type and bytes into ctx.
  TWebHostScope scope(TWebHost{&ctx, &ctx, &ctx});
  try {
    engine.Run();
  } catch (const EQuorvexError& e) {
    // End and Redirect arrive here with ctx.ended set, and the written output is kept. Any other
    // script error replaces the output with a 500 page that shows the encoded message.
    if (ctx.ended) return;
    ctx.status = 500;
    ctx.responseType = "text/html; charset=utf-8";
    ctx.output = "<!doctype html><meta charset=utf-8><title>500</title><h1>页面错误</h1><pre>" +
                 HtmlEncode(e.what()) + "</pre>";
  }
}

}  // namespace qv::webhost
