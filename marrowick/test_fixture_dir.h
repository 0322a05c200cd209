// Unit-test helper: a temporary directory tree of fixture files, removed
// when the object goes away.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class fixture_dir {
 public:
  fixture_dir() {
    char tmpl[] = "/tmp/mwk-fixture-XXXXXX";
    if (mkdtemp(tmpl)) root_ = tmpl;
  }
  ~fixture_dir() {
    if (!root_.empty()) {
      std::string rm = "rm -rf '" + root_ + "'";
      if (system(rm.c_str()) != 0) perror("rm");
    }
  }
  fixture_dir(const fixture_dir &) = delete;
  fixture_dir &operator=(const fixture_dir &) = delete;

  const std::string &root() const { return root_; }
  std::string path(const std::string &rel) const { return root_ + "/" + rel; }

  // Writes `text` to root/rel, creating the folders on the way.
  void write(const std::string &rel, const std::string &text) const {
    std::string full = path(rel);
    std::string mk = "mkdir -p '" + full.substr(0, full.rfind('/')) + "'";
    ASSERT_EQ(system(mk.c_str()), 0);
    FILE *f = fopen(full.c_str(), "w");
    ASSERT_NE(f, nullptr) << full;
    fputs(text.c_str(), f);
    fclose(f);
  }

 private:
  std::string root_;
};
