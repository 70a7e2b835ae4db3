// A temporary mail store for one test: a fresh directory that the process's
// store root points at, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qv::test {

class TempStore {
 public:
  TempStore();
  ~TempStore();
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Raw file helpers for fixtures and checks (no encoding, no locking).
  void put(const std::string& rel, const std::string& bytes) const;
  std::string get(const std::string& rel) const;
  bool exists(const std::string& rel) const;

 private:
  std::string root_;
};

// Fixture base: every test gets its own store.
class StoreTest : public ::testing::Test {
 protected:
  TempStore store;
};

}  // namespace qv::test
