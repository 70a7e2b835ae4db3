// Server pages: VBScript between <% %> in HTML, compiled to one script and run
// by our engine with the host objects Request, Response, Session and Server as
// named items.
//
// A page is compiled once per modification time: literal text becomes
// `Response.WriteBlock n` (the n-th literal, kept aside, so no text is ever
// turned into script), `<%= e %>` becomes `Response.Write (e)`, `<% code %>` is
// the code itself, and `<!-- #include file="x" -->` inserts another file of
// the site (a plain name path below the including file's folder).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "automation/Automation.h"
#include "automation/WebHost.h"

namespace qv::webhost {

struct TCompiledPage {
  std::string script;               // UTF-8 VBScript
  std::vector<std::string> blocks;  // the literal texts
};

// Compiles page text; `includeRoot` is the folder of the page (includes are
// read below it). Throws EQuorvexError for an include that cannot be read.
TCompiledPage CompilePage(std::string_view text, const std::string& includeRoot);

// Escaping helpers of the Server object.
std::string HtmlEncode(std::string_view s);
std::string UrlEncode(std::string_view s);
std::string UrlDecode(std::string_view s);  // "+" is a blank
// Pairs of an application/x-www-form-urlencoded text (names and values decoded).
std::vector<std::pair<std::string, std::string>> ParseUrlEncoded(std::string_view text);

// One session: values by case-insensitive name, the CSRF token, last use.
struct TSessionData {
  std::mutex pageLock;  // pages of one session run one at a time
  std::mutex lock;
  std::map<std::string, TVariant> values;  // lower-case names
  std::map<std::string, std::string> names;  // lower-case -> name as set
  std::string id;
  std::string csrf;
  std::int64_t lastUsed = 0;  // steady seconds
  bool abandoned = false;
};

// What a request brings and what its response collects; the HTTP front end
// fills the request half and sends the response half.
struct TPageContext : IWebRequest, IWebResponse, IWebSession {
  // Request.
  std::string method, path, queryString, remoteAddr, host, contentType;
  bool secure = false;
  std::vector<std::pair<std::string, std::string>> query, form, cookies, headers;
  std::string body;
  std::size_t bodyPos = 0;
  // Response.
  int status = 200;
  std::string statusText;
  std::string responseType = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  std::string output;
  bool ended = false;
  // Session.
  std::shared_ptr<TSessionData> session;

  // IWebRequest
  std::string ServerVariable(std::string_view name) override;
  std::int32_t TotalBytes() override;
  std::int64_t ContentLength() override { return static_cast<std::int64_t>(body.size()); }
  std::string BinaryRead(std::int32_t count) override;
  // IWebResponse
  void SetContentType(std::string_view contentType) override;
  void BinaryWrite(std::string_view bytes) override;
  void SetCookie(std::string_view name, std::string_view key, std::string_view value) override;
  // IWebSession
  TVariant Get(std::string_view name) override;
  void Set(std::string_view name, TVariant value) override;

  void AddHeader(std::string_view name, std::string_view value);
  static std::string Lookup(const std::vector<std::pair<std::string, std::string>>& list,
                            std::string_view name);
};

// Runs a compiled page for a context (the web host scope is installed for the
// run). Script failures end in a 500 page naming the error.
void RunPage(const TCompiledPage& page, TPageContext& ctx);

// Compiled pages by file, recompiled when the file changes.
class TPageCache {
 public:
  std::shared_ptr<const TCompiledPage> Get(const std::string& file, const std::string& folder);

 private:
  struct Entry {
    std::int64_t mtime = 0;
    std::shared_ptr<const TCompiledPage> page;
  };
  std::mutex lock_;
  std::map<std::string, Entry> pages_;
};

}  // namespace qv::webhost
