/*
 * Gives each test a directory of its own, and helpers to fill it and to look at files and
 * processes. The constructor creates the directory, file() and write() build paths below it, and
 * the destructor removes the tree, reporting trouble as a test failure. deadWithin() reads process
 * state through readFile() and relies on its "<missing>" result.
 */
#include "TempDir.h"

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/collector-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs the string's own buffer.
  char* made = mkdtemp(&pattern[0]);
  EXPECT_NE(made, nullptr) << "mkdtemp failed";
  path_ = pattern;
}

namespace {
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}
}  // namespace

TempDir::~TempDir() {
  // A test may have taken away the permissions needed to list and empty the directory.
  chmod(path_.c_str(), 0700);
  // FTW_DEPTH visits contents before their directory, which must be empty to be removed; FTW_PHYS
  // removes links without following them.
  if (nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
    ADD_FAILURE() << "cannot remove " << path_;
}

std::string TempDir::file(const std::string& name) const {
  return path_ + "/" + name;
}

bool TempDir::makeDirs(const std::string& relative) const {
  std::string path = path_;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    path += "/" + relative.substr(start, slash - start);
    // For "a/b" this makes a, then a/b; parts that exist already are accepted.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    start = slash + 1;
  }
  return true;
}

std::string TempDir::write(const std::string& name, const std::string& content,
                           int mode) const {
  std::string full = file(name);
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << content;
  // Closed before returning, since Linux refuses to execute a file still open for writing.
  out.close();
  // Sets the exact mode, unaffected by the umask.
  chmod(full.c_str(), static_cast<mode_t>(mode));
  return full;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool deadWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat == "<missing>") return true;
    // In "812 (sleep) Z" the state is two places after the last ')'; the name itself may contain
    // one.
    size_t close = stat.rfind(')');
    if (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}
