// Identity of the shared library, for programs that load it.
#include "uBuildInfo.h"

extern "C" __attribute__((visibility("default"))) const char* QuorvexLibraryVersion() {
  return "5.2.2 Build 515";
}
