// qvweb: the web host of the web-mail pages. Serves the site folder (setting
// WebSiteDir, default <store root>/web) on WebAddress:WebPort (default
// 127.0.0.1:8080) until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "store/uStore.h"
#include "webhost/uHttpServer.h"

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
