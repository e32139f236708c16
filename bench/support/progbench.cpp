// One run of kesto on modemsim; see progbench.h.
#include "progbench.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace progbench {

// Runs the simulator and then kesto as child processes in a fresh temporary directory, and takes
// them down in reverse. The constructor starts the simulator and makes the control object through
// which Sim() sends its lines. StartKesto() writes the files before it launches kesto, then uses
// Sim() to wait for the modem set-up.
Run::Run(const std::vector<std::string>& simArgs, bool transcript) {
    char tmpl[] = "/tmp/kesto-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    std::vector<std::string> args{MODEMSIM_BIN, "--link", dir_ + "/modem", "--control",
                                  dir_ + "/sim.ctl"};
    if (transcript) args.insert(args.end(), {"--transcript", dir_ + "/modem.log"});
    args.insert(args.end(), simArgs.begin(), simArgs.end());
    sim_ = std::make_unique<progrun::Child>(args, dir_, dir_ + "/sim.out", dir_ + "/sim.err");
    control_ = std::make_unique<progrun::SimControl>(dir_ + "/sim.ctl");
}

Run::~Run() {
    // kesto ends first, while the simulator still serves its port; without a StartKesto() call
    // there is nothing to stop.
    if (kesto_) {
        kesto_->Signal(SIGTERM);
        int code;
        kesto_->Wait(20000, &code);
    }
    kesto_.reset();
    control_.reset();
    sim_->Signal(SIGTERM);
    int code;
    sim_->Wait(5000, &code);
    sim_.reset();
    // Only now have both children been waited for, so the directory holding their output can go.
    if (!keep_ && std::getenv("KESTO_KEEP_BENCH_DIR") == nullptr)
        std::filesystem::remove_all(dir_);
    else
        std::fprintf(stderr, "kept %s\n", dir_.c_str());
}

bool Run::StartKesto(const std::string& ini, const std::string& ringCmd) {
    WriteFile(dir_ + "/KESTO.INI", "[KESTO]\nCom=" + dir_ + "/modem\n" + ini);
    if (!ringCmd.empty()) WriteFile(dir_ + "/RING.CMD", ringCmd);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const char* bin = std::getenv("KESTO_BENCH_KESTO"); // another build of kesto
    kesto_ = std::make_unique<progrun::Child>(std::vector<std::string>{bin ? bin : KESTO_BIN}, dir_,
                                              dir_ + "/kesto.out", dir_ + "/kesto.err");
    // The longer time-out must be set before the await it governs; on failure kesto_ stays set, so
    // the destructor still ends it.
    if (Sim("set timeout 3600") && Sim("await ATS0", 120000)) return true;
    std::fprintf(stderr, "kesto did not set the modem up (does another kesto on this "
                         "machine hold the port mutex?)\n");
    return false;
}

bool Run::Sim(const std::string& line, int ms) {
    std::string r = control_->Do(line, ms);
    // Only the start is compared, so "ok name=value" passes too.
    if (r.rfind("ok", 0) == 0) return true;
    std::fprintf(stderr, "modemsim: '%s' answered '%s'\n", line.c_str(), r.c_str());
    return false;
}

} // namespace progbench
