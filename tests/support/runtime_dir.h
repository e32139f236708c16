// A runtime directory of the test's own: XDG_RUNTIME_DIR points to a fresh
// directory under /tmp (mode 0700) for the object's lifetime, so that the
// private names of kesto, trcmon and kestocmd (the request queue, the viewer)
// started now meet no other test's. Made and dropped on the test thread while
// no other thread of the test reads the environment.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

class RuntimeDir {
  public:
    RuntimeDir() {
        char tmpl[] = "/tmp/kesto-rt-XXXXXX"; // short: socket paths hold 107 bytes
        if (mkdtemp(tmpl) == nullptr) std::abort();
        path_ = tmpl;
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old != nullptr) old_ = old;
        hadOld_ = old != nullptr;
        setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~RuntimeDir() {
        if (hadOld_)
            setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    RuntimeDir(const RuntimeDir&) = delete;
    RuntimeDir& operator=(const RuntimeDir&) = delete;
    const std::string& Path() const { return path_; }
    // The private directory of kesto's names below it.
    std::string Private() const { return path_ + "/kesto"; }

  private:
    std::string path_, old_;
    bool hadOld_ = false;
};
