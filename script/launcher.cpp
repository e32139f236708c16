// The program launcher; see launcher.h. No state.
#include "script/launcher.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "core/diag.h"
#include "platform/ptime.h"
#include "platform/spawn.h"
#include "script/runscript.h"

namespace {

// The file `name` in the working directory, then in each PATH directory.
// Returns the path found, or "" with errno set.
std::string SearchPath(const std::string& name) {
    auto usable = [](const std::string& p) {
        struct stat st;
        // A failed stat counts as not found here, and a directory is passed over, so the search
        // goes on. Execute permission is not looked at.
        return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    if (usable("./" + name)) return "./" + name;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "";
    while (!dirs.empty()) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // A trailing colon leaves dirs empty and ends the loop, so its empty entry is not visited;
        // the working directory has been tried already.
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        std::string candidate = dir.empty() ? std::string(".") : std::string(dir); // "" is "."
        candidate += '/';
        candidate += name;
        if (usable(candidate)) return candidate;
    }
    // Set last, because the failed stat calls leave their own errno values and StartProgram
    // returns this one.
    errno = ENOENT;
    return "";
}

} // namespace

// One pass over the text, where quotes may open or close inside a word: a "b c"d gives the two
// words a and b cd.
std::vector<std::string> SplitArguments(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            // A quote alone starts a word, so "" yields an empty argument, while a run of blanks
            // yields none.
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    // The last word has no blank after it to push it; an unclosed quote also ends here, keeping
    // its text.
    if (inWord) words.push_back(word);
    return words;
}

uint16_t StartProgram(const char* commandLine, uint16_t* resultCode) {
    std::string_view line(commandLine);
    size_t nameLength = 0;
    // Only a space ends the name; a tab stays part of it.
    while (nameLength < line.size() && nameLength < PROGRAM_NAME_MAX && line[nameLength] != ' ')
        ++nameLength;
    std::string name(line.substr(0, nameLength));
    // One character after the name (the separating blank, or the 40th
    // character of a name that was cut) is skipped.
    std::string arguments(line.substr(nameLength < line.size() ? nameLength + 1 : nameLength));

    std::string file = name + ".EXE"; // always, also after a name ending in .EXE
    std::string path = SearchPath(file);
    if (path.empty()) return static_cast<uint16_t>(errno);
    if (DebugMode) DebugPrint("Starting '%s' '%s'\n", path.c_str(), arguments.c_str());

    std::vector<std::string> words = SplitArguments(arguments);
    std::vector<char*> argv;
    // argv borrows the buffers of path and words, so neither may change until SpawnProgram has
    // returned.
    argv.push_back(path.data());
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_t pid;
    int err = SpawnProgram(&pid, path.c_str(), argv.data());
    if (err != 0) {
        if (DebugMode) DebugPrint("Error %u starting session\n", static_cast<unsigned>(err));
        return static_cast<uint16_t>(err);
    }
    int code = 0;
    // The halt descriptor stays readable until the next script starts, so a halt that came before
    // this wait is still seen.
    err = WaitProgramStoppable(pid, &code, ScriptHaltFd(), DesignMs(PROGRAM_STOP_GRACE_MS));
    if (err != 0) {
        if (DebugMode) DebugPrint("Error %u reading queue\n", static_cast<unsigned>(err));
        return static_cast<uint16_t>(err);
    }
    *resultCode = static_cast<uint16_t>(code);
    return 0;
}
