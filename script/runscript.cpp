// Script invocation on Regina's SAA interface; see runscript.h.
//
// Regina's registrations are per thread: the "CMD" command environment is
// registered on the control thread the first time it runs a script. No other
// state.
#define INCL_RXFUNC
#define INCL_RXSUBCOM
#include "script/runscript.h"

#include <rexxsaa.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "core/diag.h"
#include "platform/spawn.h"

namespace {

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
    if (SpawnProgram(&pid, "/bin/sh", argv) != 0 || WaitProgram(pid, &rc) != 0) {
        *flags = RXSUBCOM_FAILURE;
    } else {
        *flags = rc == 0 ? RXSUBCOM_OK : RXSUBCOM_ERROR;
    }
    // Regina hands a buffer of RXAUTOBUFLEN (256) bytes.
    retstr->strlength = static_cast<ULONG>(std::snprintf(retstr->strptr, 16, "%d", rc));
    return 0;
}

void RegisterCmdEnvironment() {
    thread_local bool registered = false;
    if (registered) return;
    RexxRegisterSubcomExe("CMD", CmdEnvironment, nullptr);
    registered = true;
}

} // namespace

void PrepareInterpreter() {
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
    SHORT rc = 0;
    RXSTRING result;
    result.strptr = nullptr;
    result.strlength = 0;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        ret = REXX_PROGRAM_NOT_FOUND;
    } else {
        ret = RexxStart(1, &arg, path.c_str(), nullptr, "CMD", RXSUBROUTINE, nullptr, &rc, &result);
    }
    // Regina's return-code variable wraps and rounds: the result string decides.
    int16_t code = 0;
    if (result.strptr != nullptr) {
        code = ResultToCode(std::string_view(result.strptr, result.strlength));
        RexxFreeMemory(result.strptr);
    }
    if (ret != 0) {
        if (DebugMode) DebugPrint("Error %lul calling REXX\n", static_cast<unsigned long>(ret));
        LogMessageCode(6, static_cast<uint16_t>(ret), {scriptName, argument});
        return -1;
    }
    if (DebugMode) DebugPrint("REXX function returned %i\n", code);
    return code;
}
