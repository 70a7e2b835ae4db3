// qvweb: the web host of the web-mail pages. Serves the site folder (setting
// WebSiteDir, default <store root>/web) on WebAddress:WebPort (default
// 127.0.0.1:8080) until SIGINT or SIGTERM.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "store/uStore.h"
#include "webhost/uHttpServer.h"

// Under the leak checker of sanitizer builds: fontconfig keeps a few blocks of
// its parsed configuration for the life of the process.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

// A pale background with light noise for the verification image, written to
// the store root when the store has none (a 24-bit BMP).
void EnsureVerifyCodeBackground() {
  const std::string path = qv::store::Path({"VerifyCodeBG.bmp"});
  if (qv::store::FileExists(path)) return;
  const int w = 160, h = 48, row = (w * 3 + 3) & ~3, size = 54 + row * h;
  std::string bmp(static_cast<std::size_t>(size), '\0');
  auto put32 = [&](int at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp[static_cast<std::size_t>(at + i)] = static_cast<char>(v >> (8 * i));
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put32(2, static_cast<std::uint32_t>(size));
  put32(10, 54);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  bmp[26] = 1;
  bmp[28] = 24;
  put32(34, static_cast<std::uint32_t>(row * h));
  std::uint32_t seed = 2463534242u;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      const int noise = static_cast<int>(seed % 40);
      const std::size_t p = static_cast<std::size_t>(54 + y * row + x * 3);
      bmp[p] = static_cast<char>(200 + noise / 2);      // blue
      bmp[p + 1] = static_cast<char>(215 + noise / 3);  // green
      bmp[p + 2] = static_cast<char>(225 + noise / 4);  // red
    }
  const qv::store::IoResult written = qv::store::WriteFile(path, bmp);
  if (!written) std::fprintf(stderr, "qvweb: %s\n", written.Text().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf("usage: qvweb\n  serves the web-mail site; settings in Quorvex.ini: WebAddress, "
                  "WebPort, WebSiteDir, WebSessionTimeout, WebMaxUploadSize, "
                  "WebCertificateFile, WebPrivateKeyFile\n");
      return 0;
    }
    std::fprintf(stderr, "qvweb: unknown argument %s\n", argv[i]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  EnsureVerifyCodeBackground();
  qv::webhost::THttpServer server(qv::webhost::LoadWebConfig());
  std::string error;
  if (!server.Start(error)) {
    std::fprintf(stderr, "qvweb: %s\n", error.c_str());
    return 1;
  }
  const auto& c = server.config();
  const bool tls = !c.certFile.empty() && !c.keyFile.empty();
  std::printf("qvweb: serving %s at %s://%s:%d/\n", c.siteDir.c_str(), tls ? "https" : "http",
              c.address.c_str(), server.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}
