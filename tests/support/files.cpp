// Files and scratch directories of the tests; see files.h.
#include "tests/support/files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp writes the chosen name over the six X's in place, so it needs a writable string of
    // its own.
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    // mkdtemp makes the directory with mode 0700, which would shut out a program run as another
    // user.
    chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
    if (std::getenv("KESTO_KEEP_TEST_DIRS") != nullptr) return;
    std::error_code ec;
    // A test may have taken away the owner's rights on the directory.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // The overloads that take an error code do not throw on a file system error, which would end
    // the program from a destructor.
    fs::remove_all(path_, ec);
}

// The old directory is noted before the body changes it, since a relative lookup afterwards would
// give the new one.
TempWorkDir::TempWorkDir(const std::string& prefix) : dir_(prefix), old_(fs::current_path()) {
    fs::current_path(dir_.Path());
}

TempWorkDir::~TempWorkDir() {
    std::error_code ec;
    // This body runs before dir_ is destroyed, so the process has left the directory when it is
    // removed.
    fs::current_path(old_, ec);
}
