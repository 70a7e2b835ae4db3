// Small helpers several test files share.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "automation/Errors.h"

namespace qv::test {

// Runs `f` and returns the EQuorvexError it raised (a test failure when none).
template <class F>
EQuorvexError CatchError(F&& f) {
  try {
    f();
  } catch (const EQuorvexError& e) {
    return e;
  }
  ADD_FAILURE() << "no EQuorvexError raised";
  return EQuorvexError("none");
}

// Every file, folder ("<dir>") and link ("<link>") under `dir` with its
// content, the store's staging folder left out: compare two of them to show
// that an operation touched nothing.
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    if (rel.rfind(".staging", 0) == 0) continue;
    if (e.is_symlink()) {
      out[rel] = "<link>";
    } else if (e.is_directory()) {
      out[rel] = "<dir>";
    } else {
      std::ifstream f(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

// The names of the header lines of a message text, in order (continuation
// lines skipped), up to the empty line.
inline std::vector<std::string> HeaderNames(const std::string& text) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find("\r\n", pos);
    if (eol == std::string::npos || eol == pos) break;
    std::string line = text.substr(pos, eol - pos);
    if (line[0] != ' ' && line[0] != '\t') names.push_back(line.substr(0, line.find(':')));
    pos = eol + 2;
  }
  return names;
}

}  // namespace qv::test
