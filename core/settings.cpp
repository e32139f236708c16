// The settings store; see settings.h.
//
// Process-wide settings, empty or zero until LoadSettings() (main thread,
// before any other thread exists):
//   Com, Baud, Rings, Modem   guarded by settingsLock (Settings dialog vs. control thread)
//   LastFileID         control thread while it runs; main thread at exit
//   Warnings, NewMessageCommand   written by the load only
//   g_writeHook        test hook, set before the saves run
// The profile is read whole for each operation; a save writes a new file
// beside it and renames it over the old one, so that a crash leaves either.
#include "core/settings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "core/diag.h"
#include "core/profiletext.h"
#include "platform/fdio.h"

std::string Com;
uint32_t Baud = 0;
uint32_t Rings = 0;
ModemFamily Modem = ModemFamily::ZyXEL;
uint32_t LastFileID = 0;
bool Warnings = false;
std::string NewMessageCommand;
std::mutex settingsLock;

namespace {

// Reading a value went through fixed buffers: 128 bytes for the device name,
// 10 for numbers and flags, so at most 127 or 9 characters are taken.
constexpr size_t COM_CHARS = 127;
constexpr size_t NUMBER_CHARS = 9;
constexpr uint16_t MSG_PROFILE_UNUSABLE = 26;
constexpr uint16_t MSG_PROFILE_BINARY = 27;

void (*g_writeHook)() = nullptr;

// The profile's text as read from the working directory.
struct Profile {
    enum Outcome { Read, Missing, Unusable, Binary } outcome = Unusable;
    std::string text;
    struct stat st {};
};

Profile ReadProfile() {
    Profile p;
    int fd = OpenRegularFile(PROFILE_NAME);
    if (fd < 0) {
        p.outcome = errno == ENOENT ? Profile::Missing : Profile::Unusable;
        return p;
    }
    bool ok = fstat(fd, &p.st) == 0;
    char buf[65536];
    for (ssize_t n; ok;) {
        n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        p.text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    p.outcome = !ok ? Profile::Unusable : IniIsBinary(p.text) ? Profile::Binary : Profile::Read;
    return p;
}

std::string ReadText(const std::string& text, const char* key, const char* dflt, size_t maxChars) {
    std::string v = IniFindValue(text, PROFILE_APP, key).value_or(dflt);
    if (v.size() > maxChars) v.resize(maxChars);
    return v;
}

// Decimal conversion as atol() does it: leading blanks and a sign allowed,
// stopping at the first other character; no digits give 0. The result is
// taken modulo 2^32, as the signed number was stored in an unsigned setting.
uint32_t ReadNumber(const std::string& text, const char* key, uint32_t dflt) {
    std::string dfltText = std::to_string(static_cast<int32_t>(dflt));
    std::string v = ReadText(text, key, dfltText.c_str(), NUMBER_CHARS);
    return static_cast<uint32_t>(std::strtol(v.c_str(), nullptr, 10));
}

bool ReadFlag(const std::string& text, const char* key) {
    return ReadText(text, key, "N", NUMBER_CHARS).starts_with('Y');
}

std::string NumberText(uint32_t v) {
    return std::to_string(static_cast<int32_t>(v));
}

// Where a save writes: the file a symbolic link names, else the profile.
std::string TargetPath() {
    struct stat st {};
    if (lstat(PROFILE_NAME, &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(PROFILE_NAME, resolved) != nullptr) return resolved;
    }
    return PROFILE_NAME;
}

// Replaces `path` by `text` atomically: a new file in the same directory,
// written and synced, then renamed over it. `old` is the stat of the file
// replaced (its mode and owner are kept), or null for a new file, which gets
// the mode the umask leaves of 0666. Returns false when the profile could not
// be written; it then stays as it was.
bool ReplaceFile(const std::string& path, const std::string& text, const struct stat* old) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp;
    int fd = -1;
    for (unsigned n = 0; fd < 0 && n < 100; ++n) {
        temp = dir + "/." + base + "." + std::to_string(getpid()) + "." + std::to_string(n);
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = WriteFully(fd, text.data(), text.size());
    if (ok && old != nullptr) {
        // Root saving another user's profile leaves it theirs.
        if (old->st_uid != geteuid() || old->st_gid != getegid())
            (void)!fchown(fd, old->st_uid, old->st_gid);
        ok = fchmod(fd, old->st_mode & 07777) == 0;
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && g_writeHook != nullptr) g_writeHook();
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    // The rename itself lasts once the directory is synced.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

// The profile before a save, or nothing when it may not be written: message
// 26 when it cannot be read or written, 27 when it is not INI text (it is
// then left as it is).
std::optional<Profile> ProfileToSave() {
    Profile p = ReadProfile();
    if (p.outcome == Profile::Binary) {
        LogMessage(MSG_PROFILE_BINARY);
        return std::nullopt;
    }
    if (p.outcome == Profile::Unusable ||
        (p.outcome == Profile::Read && faccessat(AT_FDCWD, PROFILE_NAME, W_OK, AT_EACCESS) != 0)) {
        LogMessage(MSG_PROFILE_UNUSABLE);
        return std::nullopt;
    }
    return p;
}

// Sets the given keys of [KESTO], keeping every other byte of the profile.
// Message 26 when it cannot be written.
void SaveValues(const Profile& p, std::span<const IniSetting> values) {
    const bool exists = p.outcome == Profile::Read;
    if (!ReplaceFile(TargetPath(), IniSetValues(p.text, PROFILE_APP, values),
                     exists ? &p.st : nullptr))
        LogMessage(MSG_PROFILE_UNUSABLE);
}

// Whether a save writes the Modem key: into a profile it creates, one that
// has the key, or when the family is not the one a missing key means.
bool WritesModem(const Profile& p, ModemFamily family) {
    return p.outcome == Profile::Missing || family != ModemFamily::ZyXEL ||
           IniFindValue(p.text, PROFILE_APP, "Modem").has_value();
}

} // namespace

const char* ModemFamilyText(ModemFamily family) {
    switch (family) {
    case ModemFamily::V253:
        return "V253";
    case ModemFamily::Auto:
        return "Auto";
    default:
        return "ZyXEL";
    }
}

std::optional<ModemFamily> ModemFamilyFromText(std::string_view text) {
    std::string t;
    for (char c : text)
        if (c != '.') t += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (t == "ZYXEL") return ModemFamily::ZyXEL;
    if (t == "V253") return ModemFamily::V253;
    if (t == "AUTO") return ModemFamily::Auto;
    return std::nullopt;
}

void LoadSettings() {
    Profile p = ReadProfile();
    if (p.outcome == Profile::Unusable) {
        LogMessage(MSG_PROFILE_UNUSABLE);
        return;
    }
    // Binary data is reported; the lines it holds are read all the same.
    if (p.outcome == Profile::Binary) LogMessage(MSG_PROFILE_BINARY);
    const std::string& text = p.text;
    std::string com = ReadText(text, "Com", "COM1", COM_CHARS);
    uint32_t baud = ReadNumber(text, "Baud", 38400);
    uint32_t rings = ReadNumber(text, "Rings", 1);
    // No profile yet: the family is found out. A profile without the key (or
    // with a value not known) keeps the family it always meant.
    ModemFamily family =
        p.outcome == Profile::Missing
            ? ModemFamily::Auto
            : ModemFamilyFromText(IniFindValue(text, PROFILE_APP, "Modem").value_or(""))
                  .value_or(ModemFamily::ZyXEL);
    {
        std::lock_guard lock(settingsLock);
        Com = std::move(com);
        Baud = baud;
        Rings = rings;
        Modem = family;
    }
    LastFileID = ReadNumber(text, "LastFileID", 0);
    Warnings = ReadFlag(text, "Warnings");
    NewMessageCommand = IniFindValue(text, PROFILE_APP, "NewMessageCommand").value_or("");
    // "Debug" is written by SaveSettings() but never read: debug mode comes
    // from the command line alone.
}

void SaveSettings() {
    std::optional<Profile> p = ProfileToSave();
    if (!p) return;
    DebugPrint("Writing settings to ini file\n");
    std::string com, baud, rings;
    ModemFamily family;
    {
        std::lock_guard lock(settingsLock);
        com = Com;
        baud = NumberText(Baud);
        rings = NumberText(Rings);
        family = Modem;
    }
    const IniSetting values[] = {
        {"Com", com},
        {"Baud", baud},
        {"Rings", rings},
        {"Debug", DebugMode.load() ? "Y" : "N"},
        {"Warnings", Warnings ? "Y" : "N"},
        {"Modem", ModemFamilyText(family)},
    };
    SaveValues(*p, std::span(values).first(WritesModem(*p, family) ? 6 : 5));
}

void SaveState() {
    std::optional<Profile> p = ProfileToSave();
    if (!p) return;
    DebugPrint("Writing state to ini file\n");
    std::string id = NumberText(LastFileID);
    ModemFamily family;
    {
        std::lock_guard lock(settingsLock);
        family = Modem;
    }
    // A profile this save creates keeps the family the program ran with.
    const IniSetting values[] = {{"LastFileID", id}, {"Modem", ModemFamilyText(family)}};
    SaveValues(*p, std::span(values).first(p->outcome == Profile::Missing ? 2 : 1));
}

void SetProfileWriteHookForTests(void (*hook)()) {
    g_writeHook = hook;
}

void ResetSettingsForTests() {
    std::lock_guard lock(settingsLock);
    Com.clear();
    Baud = 0;
    Rings = 0;
    Modem = ModemFamily::ZyXEL;
    LastFileID = 0;
    Warnings = false;
    NewMessageCommand.clear();
}
