// Files and scratch directories of the tests. Each object belongs to the
// thread that made it; the working directory is the process's, so a
// TempWorkDir is made and dropped while no other thread of the test uses
// relative paths.
#pragma once

#include <string>

// The whole content of `path` ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// Replaces the content of `path` with `text` (created when missing).
void WriteFile(const std::string& path, const std::string& text);

// A fresh directory /tmp/<prefix>-XXXXXX (mode 0755, so that a program run as
// another user may look in), removed with its contents at the end unless
// KESTO_KEEP_TEST_DIRS is set. Aborts the test program when none can be made.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "kesto-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    // The path of `name` in the directory.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A TempDir that is the working directory while the object lives; the old
// working directory comes back before the directory goes.
class TempWorkDir {
  public:
    explicit TempWorkDir(const std::string& prefix = "kesto-test");
    ~TempWorkDir();
    TempWorkDir(const TempWorkDir&) = delete;
    TempWorkDir& operator=(const TempWorkDir&) = delete;
    const std::string& Path() const { return dir_.Path(); }
    std::string operator/(const std::string& name) const { return dir_ / name; }

  private:
    TempDir dir_;
    std::string old_;
};
