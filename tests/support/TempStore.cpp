#include "support/TempStore.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <stdlib.h>

#include "store/uStore.h"

namespace qv::test {

namespace fs = std::filesystem;

TempStore::TempStore() {
  std::string tmpl = (fs::temp_directory_path() / "qvstore-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  store::SetRootForTesting(root_);
}

TempStore::~TempStore() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TempStore::put(const std::string& rel, const std::string& bytes) const {
  fs::path p = fs::path(root_) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TempStore::get(const std::string& rel) const {
  std::ifstream f(fs::path(root_) / rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool TempStore::exists(const std::string& rel) const {
  return fs::exists(fs::path(root_) / rel);
}

}  // namespace qv::test
