// Script invocation on Regina's SAA interface; see runscript.h.
//
// Regina's registrations are per thread: the "CMD" command environment is
// registered on the control thread the first time it runs a script.
//
// Halting: Regina's RexxSetHalt() acts on the interpreter of the thread that
// calls it, whatever process and thread it is given, and a busy script never
// leaves the interpreter. So the halt travels as a signal (HaltSignal) sent to
// the control thread alone, whose handler calls RexxSetHalt() there: Regina
// merely notes the request and raises HALT at the next clause. The handler
// acts only while RexxStart runs (inInterpreter), so that no halt is left
// over for a later script. The halt state is guarded by haltLock; the
// eventfd haltWake is made once and lives as long as the process.
#define INCL_RXFUNC
#define INCL_RXSUBCOM
#define INCL_RXARI
#define INCL_RXSYSEXIT
#include "script/runscript.h"

#include <rexxsaa.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/diag.h"
#include "core/winmsg.h"
#include "modem/event.h"
#include "platform/ptime.h"
#include "platform/spawn.h"

namespace {

// Regina's code for a program ended by the HALT condition (error 4), negated
// as RexxStart returns it.
constexpr long REXX_PROGRAM_INTERRUPTED = -4;

std::mutex haltLock;
pid_t scriptThread = 0; // the control thread while it runs a script, else 0; guarded by haltLock
bool haltAsked = false; // HaltScript() came during this script; guarded by haltLock
int haltWake = -1;      // eventfd: readable from a halt to the next script's start
std::once_flag haltSetUp;
// True while the control thread is inside RexxStart; its signal handler reads it.
std::atomic<bool> inInterpreter{false};
static_assert(std::atomic<bool>::is_always_lock_free);

int HaltSignal() {
    return SIGRTMIN;
}

// Runs on the control thread. RexxSetHalt() on a thread whose interpreter
// runs only marks the halt request (no allocation, no lock).
void OnHaltSignal(int) {
    if (inInterpreter.load()) RexxSetHalt(getpid(), static_cast<LONG>(gettid()));
}

void SetUpHalting() {
    haltWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = OnHaltSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(HaltSignal(), &sa, nullptr);
}

// Sets the calling thread's mask for the halt signal.
void HaltSignalMask(int how) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, HaltSignal());
    pthread_sigmask(how, &set, nullptr);
}

// The standard-output exit of the script that spends a leftover halt: the
// interpreter's report of that halt ("Error 4 ...") is nobody's business.
LONG APIENTRY SwallowOutput(LONG, LONG, PEXIT) {
    return RXEXIT_HANDLED;
}

// A halt that reached the interpreter after the script's last clause (the
// common case: the Abort that made a script function fail the script) would
// halt the next script at its first: a script of one clause takes it up.
void SpendLeftoverHalt() {
    thread_local bool registered = false; // exits, too, are per thread
    if (!registered) {
        RexxRegisterExitExe("KSQUIET", SwallowOutput, nullptr);
        registered = true;
    }
    RXSYSEXIT exits[] = {{const_cast<char*>("KSQUIET"), RXSIO}, {nullptr, RXENDLST}};
    static char source[] = "nop\n";
    RXSTRING instore[2];
    instore[0].strptr = source;
    instore[0].strlength = sizeof source - 1;
    instore[1].strptr = nullptr;
    instore[1].strlength = 0;
    SHORT rc = 0;
    RexxStart(0, nullptr, "HALT", instore, "CMD", RXSUBROUTINE, exits, &rc, nullptr);
    if (instore[1].strptr != nullptr) RexxFreeMemory(instore[1].strptr);
}

// What Regina returns for a program it cannot find (its error 3, negated).
constexpr long REXX_PROGRAM_NOT_FOUND = -3;

// The script's result string as a return code: a whole number within the
// signed 16-bit range, with blanks around it allowed; anything else is 0.
int16_t ResultToCode(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A whole number may carry a fraction of zeros ("7.00").
    size_t dot = text.find('.');
    if (dot != std::string_view::npos) {
        if (text.substr(dot + 1).find_first_not_of('0') != std::string_view::npos) return 0;
        text = text.substr(0, dot);
    }
    if (text.empty() || text.size() > 6) return 0;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    if (value < INT16_MIN || value > INT16_MAX) return 0;
    return static_cast<int16_t>(value);
}

// The "CMD" environment: a command of the script runs in /bin/sh; RC becomes
// its exit status (128 plus the signal number when a signal ended it).
APIRET APIENTRY CmdEnvironment(PRXSTRING command, PUSHORT flags, PRXSTRING retstr) {
    std::string text(command->strptr, command->strlength);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), text.data(), nullptr};
    pid_t pid;
    int rc = 127; // what a shell reports for a command it cannot run
    if (SpawnProgram(&pid, "/bin/sh", argv) != 0 ||
        WaitProgramStoppable(pid, &rc, ScriptHaltFd(), DesignMs(PROGRAM_STOP_GRACE_MS)) != 0) {
        *flags = RXSUBCOM_FAILURE;
    } else {
        *flags = rc == 0 ? RXSUBCOM_OK : RXSUBCOM_ERROR;
    }
    // Regina hands a buffer of RXAUTOBUFLEN (256) bytes.
    retstr->strlength = static_cast<ULONG>(std::snprintf(retstr->strptr, 16, "%d", rc));
    return 0;
}

// Makes the running script haltable: the control thread registers as the
// script's thread and takes the halt signal. Returns false, undoing that,
// when the window has been closed already (a close that came before this
// found no script to halt).
bool BeginHaltable() {
    std::call_once(haltSetUp, SetUpHalting);
    {
        std::lock_guard lock(haltLock);
        uint64_t stale;
        while (read(haltWake, &stale, sizeof stale) > 0) {
        }
        haltAsked = false;
        scriptThread = gettid();
    }
    if (PeekEvent(EV_CLOSE, 0) == EV_CLOSE) {
        std::lock_guard lock(haltLock);
        scriptThread = 0;
        return false;
    }
    inInterpreter = true;
    HaltSignalMask(SIG_UNBLOCK);
    return true;
}

// Ends what BeginHaltable began; returns whether a halt was asked meanwhile.
bool EndHaltable() {
    HaltSignalMask(SIG_BLOCK);
    inInterpreter = false;
    bool asked;
    {
        std::lock_guard lock(haltLock);
        asked = haltAsked;
        scriptThread = 0;
    }
    // A signal sent just now stays pending, blocked, and is spent here
    // while the handler no longer acts on it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, HaltSignal());
    const timespec none{0, 0};
    while (sigtimedwait(&set, nullptr, &none) > 0) {
    }
    if (asked) SpendLeftoverHalt();
    return asked;
}

void RegisterCmdEnvironment() {
    thread_local bool registered = false;
    if (registered) return;
    RexxRegisterSubcomExe("CMD", CmdEnvironment, nullptr);
    registered = true;
}

} // namespace

void HaltScript() {
    std::lock_guard lock(haltLock);
    if (scriptThread == 0) return;
    if (DebugMode) DebugPrint("Halting the script\n");
    haltAsked = true;
    abortRequested = 1;
    PostEvent(EV_ABORT, nullptr, 0, PostMode::Always);
    const uint64_t one = 1;
    if (write(haltWake, &one, sizeof one) < 0) {
        // The counter is full: readable all the same.
    }
    syscall(SYS_tgkill, getpid(), scriptThread, HaltSignal());
}

int ScriptHaltFd() {
    std::call_once(haltSetUp, SetUpHalting);
    return haltWake;
}

void PrepareInterpreter() {
    // The halt's eventfd and signal handler are made here, at start-up, so
    // that the program's set of descriptors does not grow at its first call.
    std::call_once(haltSetUp, SetUpHalting);
    const char* old = std::getenv("REGINA_OPTIONS");
    std::string options = old != nullptr ? old : "";
    if (options.find("NOEXT_COMMANDS_AS_FUNCS") == std::string::npos) {
        if (!options.empty()) options += ' ';
        options += "NOEXT_COMMANDS_AS_FUNCS";
        setenv("REGINA_OPTIONS", options.c_str(), 1);
    }
}

int16_t RunScript(const char* scriptName, const char* argument) {
    PrepareInterpreter();
    RegisterCmdEnvironment();

    RXSTRING arg;
    arg.strptr = const_cast<char*>(argument);
    arg.strlength = std::strlen(argument);

    if (DebugMode) DebugPrint("Calling REXX '%s(%s)'\n", scriptName, argument);

    // Regina does not look for a bare name in the working directory, and it
    // "runs" a directory with success: resolve the name here and take only
    // regular files. Reports still show the name as given.
    std::string path = scriptName;
    if (path.empty() || path.front() != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
    }
    struct stat st;
    long ret;
    bool halted = false;
    SHORT rc = 0;
    RXSTRING result;
    result.strptr = nullptr;
    result.strlength = 0;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        ret = REXX_PROGRAM_NOT_FOUND;
    } else {
        if (!BeginHaltable()) {
            if (DebugMode) DebugPrint("Closed before the script started\n");
            return 1;
        }
        ret = RexxStart(1, &arg, path.c_str(), nullptr, "CMD", RXSUBROUTINE, nullptr, &rc, &result);
        halted = EndHaltable();
    }
    // Regina's return-code variable wraps and rounds: the result string decides.
    int16_t code = 0;
    if (result.strptr != nullptr) {
        code = ResultToCode(std::string_view(result.strptr, result.strlength));
        RexxFreeMemory(result.strptr);
    }
    if (halted && ret == REXX_PROGRAM_INTERRUPTED) {
        if (DebugMode) DebugPrint("REXX script halted\n");
        return 1; // cut off anywhere: the modem is reset
    }
    if (ret != 0) {
        if (DebugMode) DebugPrint("Error %lul calling REXX\n", static_cast<unsigned long>(ret));
        LogMessageCode(6, static_cast<uint16_t>(ret), {scriptName, argument});
        return -1;
    }
    if (DebugMode) DebugPrint("REXX function returned %i\n", code);
    return code;
}
