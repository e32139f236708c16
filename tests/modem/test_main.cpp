// Entry of the modem link tests: a private working directory (kesto.log goes
// there), the message catalogue of the build, a port mutex name and a lock
// directory of this run's own, so that test runs side by side on one machine
// keep off each other and off a running KESTO.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "core/diag.h"
#include "modem/comsys.h"
#include "modem/modem_state.h"
#include "modem_test_util.h"
#include "platform/named.h"

namespace {
std::string g_dir;
}

const std::string& TestDir() {
    return g_dir;
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    char tmpl[] = "/tmp/kesto-modem-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 2;
    g_dir = tmpl;
    if (chdir(g_dir.c_str()) != 0) return 2;
    std::filesystem::create_directory(g_dir + "/lock");
    SetMessageCatalogForTests(KESTO_TEST_MSG);
    comMutexName = std::string(NAME_COM_MUTEX) + ".test." + std::to_string(getpid());
    comLockDirs = {g_dir + "/lock"};
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return rc;
}
