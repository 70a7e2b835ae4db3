// The web host: page compilation (literals kept out of the script, includes
// kept inside the site), the host objects as pages see them, and the HTTP side
// with a real client (curl on 127.0.0.68): body limit before reading, paths
// that leave the site or name private files, session cookie, CSRF refusal and
// the new session id after a login.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "automation/Automation.h"
#include "support/TempStore.h"
#include "webhost/uHttpServer.h"
#include "webhost/uPages.h"

namespace qv::webhost {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string RunText(const std::string& text, TPageContext& ctx, const std::string& folder = "/nonexistent") {
  TCompiledPage page = CompilePage(text, folder);
  RunPage(page, ctx);
  return ctx.output;
}

TEST(WebPages, LiteralsNeverBecomeScript) {
  // Quotes, percent signs and VBScript-looking text in literals stay text.
  TCompiledPage page = CompilePage("a\"b\" & Response.End<%= 1 + 2 %>%>x<%@ Language=VBScript %>", "/x");
  EXPECT_EQ(page.blocks, (std::vector<std::string>{"a\"b\" & Response.End", "%>x"}));
  TPageContext ctx;
  ctx.session = std::make_shared<TSessionData>();
  RunPage(page, ctx);
  EXPECT_EQ(ctx.output, "a\"b\" & Response.End3%>x");
  EXPECT_THROW(CompilePage("<% x = 1", "/x"), EQuorvexError);
}

TEST(WebPages, IncludesStayInsideTheSite) {
  test::TempStore store;
  Write(store.path("site/inc/a.inc"), "A<!-- #include file=\"b.inc\" -->");
  Write(store.path("site/inc/b.inc"), "B");
  Write(store.path("secret.txt"), "SECRET");
  TPageContext ctx;
  ctx.session = std::make_shared<TSessionData>();
  EXPECT_EQ(RunText("<!-- #include file=\"inc/a.inc\" -->!<!-- a comment -->", ctx, store.path("site")),
            "AB!<!-- a comment -->");
  for (const char* bad : {"../secret.txt", "/etc/passwd", "inc/../../secret.txt", ".hidden", "nofile"})
    EXPECT_THROW(CompilePage(std::string("<!-- #include file=\"") + bad + "\" -->", store.path("site")),
                 EQuorvexError)
        << bad;
  // A file including itself stops at the nesting limit.
  Write(store.path("site/loop.inc"), "<!-- #include file=\"loop.inc\" -->");
  EXPECT_THROW(CompilePage("<!-- #include file=\"loop.inc\" -->", store.path("site")), EQuorvexError);
}

TEST(WebPages, HostObjects) {
  test::TempStore store;
  TPageContext ctx;
  ctx.session = std::make_shared<TSessionData>();
  ctx.method = "POST";
  ctx.remoteAddr = "127.0.0.9";
  ctx.query = ParseUrlEncoded("q=%E4%BD%A0+x&id=1&id=2");
  ctx.form = ParseUrlEncoded("name=a%26b%3D&empty=");
  EXPECT_EQ(RunText("<%= Request.QueryString(\"q\") %>|<%= Request.QueryString(\"ID\") %>|"
                "<%= Request.Form(\"name\") %>|<%= Request(\"name\") %>|"
                "<%= Request.ServerVariables(\"REMOTE_ADDR\") %>|<%= Request.ServerVariables(\"REQUEST_METHOD\") %>",
                ctx),
            "你 x|1, 2|a&b=|a&b=|127.0.0.9|POST");

  ctx.output.clear();
  EXPECT_EQ(RunText("<% Session(\"UserName\") = \"bob\" %><%= Session(\"username\") %>|"
                "<%= Server.HTMLEncode(\"<a href='x'>&\"\"\") %>|<%= Server.URLEncode(\"a b/é\") %>|"
                "<%= Len(Server.RandomCode(6, \"AB\")) %>|<%= TypeName(Server.CreateObject(\"Quorvex.FileUp\")) %>",
                ctx),
            "bob|&lt;a href=&#39;x&#39;&gt;&amp;&quot;|a+b%2F%C3%A9|6|FileUp");
  EXPECT_EQ(ctx.Get("UserName").AsString(), "bob");

  // Redirect drops the output and ends the page; End keeps it.
  TPageContext r;
  r.session = ctx.session;
  RunText("before<% Response.Redirect \"login.asp\" %>after", r);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(TPageContext::Lookup(r.responseHeaders, "Location"), "login.asp");
  TPageContext e;
  e.session = ctx.session;
  RunText("a<% On Error Resume Next : Response.End : Response.Write \"b\" %>c", e);
  EXPECT_EQ(e.output, "a");
  EXPECT_EQ(e.status, 200);

  // Headers cannot be split; a script error is a 500 page with the text escaped.
  TPageContext h;
  h.session = ctx.session;
  RunText("<% Response.AddHeader \"X-A\", \"1\" & vbCrLf & \"Set-Cookie: x=1\" %>", h);
  EXPECT_EQ(h.status, 500);
  EXPECT_EQ(TPageContext::Lookup(h.responseHeaders, "Set-Cookie"), "");
  TPageContext s;
  s.session = ctx.session;
  RunText("<% x = \"<script>\" : y = 1 / 0 %>", s);
  EXPECT_EQ(s.status, 500);
  EXPECT_EQ(s.output.find("<script>"), std::string::npos);
}

TEST(WebPages, UrlDecoding) {
  EXPECT_EQ(UrlDecode("a+b%20c%zz%4"), "a b c%zz%4");
  auto pairs = ParseUrlEncoded("a=1&&b&c=%3D=");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", "=="}));
}

// ---- HTTP with a real client --------------------------------------------------------

std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class WebHttp : public test::StoreTest {
 protected:
  void SetUp() override {
    if (Sh("command -v curl").empty()) GTEST_SKIP() << "curl is installed by the bootstrap script";
    site = store.path("site");
    Write(site + "/index.asp", "<% Session(\"n\") = Session(\"n\") + 1 %>n=<%= Session(\"n\") %> t=<%= Session.CSRFToken %>");
    Write(site + "/login.asp", "<% If Request.Form(\"u\") <> \"\" Then Session(\"UserName\") = Request.Form(\"u\") %>ok");
    Write(site + "/_common.inc", "private");
    Write(site + "/style.css", "body{}");
    Write(site + "/.hidden.asp", "hidden");
    Write(store.path("outside.txt"), "outside");
    TWebConfig c;
    c.address = "127.0.0.68";
    c.port = 0;
    c.siteDir = site;
    c.maxBody = 1000;
    server = std::make_unique<THttpServer>(c);
    std::string error;
    ASSERT_TRUE(server->Start(error)) << error;
    base = "http://127.0.0.68:" + std::to_string(server->port());
    jar = store.path("jar");
  }
  std::string Curl(const std::string& args) {
    return Sh("curl -s -i --max-time 20 -b " + jar + " -c " + jar + " " + args + " 2>&1");
  }
  static std::string Status(const std::string& response) { return response.substr(9, 3); }

  std::string site, base, jar;
  std::unique_ptr<THttpServer> server;
};

TEST_F(WebHttp, PathsLimitsSessionsAndTokens) {
  // Only the site's public files.
  EXPECT_EQ(Status(Curl(base + "/style.css")), "200");
  EXPECT_NE(Curl(base + "/style.css").find("Content-Type: text/css"), std::string::npos);
  for (const char* path : {"/_common.inc", "/.hidden.asp", "/../outside.txt", "/%2e%2e/outside.txt",
                           "/nothing.asp"})
    EXPECT_EQ(Status(Curl("--path-as-is " + base + path)), "404") << path;

  // A session cookie with the safe flags, and values kept across requests.
  std::string first = Curl(base + "/");
  EXPECT_EQ(Status(first), "200");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first, m, std::regex("Set-Cookie: QVSESSION=([0-9a-f]{64}); Path=/; HttpOnly; SameSite=Lax")))
      << first;
  const std::string id = m[1];
  EXPECT_NE(Curl(base + "/").find("n=2"), std::string::npos);
  std::string page = Curl(base + "/");
  ASSERT_TRUE(std::regex_search(page, m, std::regex("t=([0-9a-f]{48})")));
  const std::string token = m[1];

  // POST without the token, with a wrong one, with the right one.
  EXPECT_EQ(Status(Curl("-d u=bob " + base + "/login.asp")), "403");
  EXPECT_EQ(Status(Curl("-d u=bob -d _csrf=" + std::string(48, 'a') + " " + base + "/login.asp")), "403");
  std::string login = Curl("-d u=bob -d _csrf=" + token + " " + base + "/login.asp");
  EXPECT_EQ(Status(login), "200");
  // The login moved the session to a new id; the old one is gone.
  ASSERT_TRUE(std::regex_search(login, m, std::regex("Set-Cookie: QVSESSION=([0-9a-f]{64})"))) << login;
  EXPECT_NE(m[1].str(), id);
  EXPECT_NE(Curl(base + "/").find("n=4"), std::string::npos);
  EXPECT_NE(Sh("curl -s --max-time 20 -b QVSESSION=" + id + " " + base + "/").find("n=1"), std::string::npos);

  // A body over the limit is refused from its declared size.
  EXPECT_EQ(Status(Curl("-H 'Content-Length: 5000000000' -d x " + base + "/login.asp")), "413");
  // Without a declared size (chunked), collecting stops at the limit.
  Write(store.path("big"), std::string(5000, 'x'));
  EXPECT_EQ(Status(Curl("-H 'Transfer-Encoding: chunked' --data-binary @" + store.path("big") + " " +
                        base + "/login.asp")),
            "413");
}

}  // namespace
}  // namespace qv::webhost
