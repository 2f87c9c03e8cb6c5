// TempDir: a fresh directory below $TMPDIR (or /tmp) for one test, removed
// with everything in it when the object goes; and the file and process
// checks the collector's tests share.
#ifndef CPCI_TESTS_COLLECTOR_TEMPDIR_H_
#define CPCI_TESTS_COLLECTOR_TEMPDIR_H_

#include <sys/types.h>

#include <chrono>
#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory, without a final '/'.
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const;

  // Creates `relative` and its missing parents below the directory.
  bool makeDirs(const std::string& relative) const;

  // Writes `content` to `name` below the directory; `mode` applies when set.
  std::string write(const std::string& name, const std::string& content,
                    int mode = 0644) const;

 private:
  std::string path_;
};

// The whole content of `path`, or "<missing>" when it cannot be read.
std::string readFile(const std::string& path);

// Whether `path` exists (a link counts as itself).
bool exists(const std::string& path);

// Whether process `pid` is gone, or only a zombie waiting for its new
// parent, within `limit` (looked at every 20 ms).
bool deadWithin(pid_t pid, std::chrono::milliseconds limit);

#endif  // CPCI_TESTS_COLLECTOR_TEMPDIR_H_
