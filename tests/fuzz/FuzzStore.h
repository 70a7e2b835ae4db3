// A temporary mail store for a fuzz target: made at the first call, the
// process's store root points at it, removed when the process ends.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "store/uStore.h"

namespace qv::fuzz {

inline const std::string& StoreRoot() {
  // Never destroyed: the removal at exit runs after static destructors.
  static const std::string* root = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvfuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    store::SetRootForTesting(tmpl);
    auto* kept = new std::string(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(StoreRoot(), ec);
    });
    return kept;
  }();
  return *root;
}

// Writes raw bytes to a file below the store root (folders made on demand).
inline void PutFile(const std::string& rel, std::string_view bytes) {
  const std::filesystem::path p = std::filesystem::path(StoreRoot()) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Stops the process with a message when a property does not hold (libFuzzer
// reports the abort as a crash and keeps the input).
#define QV_FUZZ_CHECK(cond)                                                              \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);      \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

}  // namespace qv::fuzz
