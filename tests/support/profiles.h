// Hand-written profiles and how they must look after a save: only the values
// the save writes may differ. Shared by the Settings dialog's Save (which
// stores the device "ttyS1", 19200 bit/s and 3 rings, with debug mode off)
// and the normal end of the program (LastFileID as it was loaded: no call is
// taken). The devices named do not exist; a profile without a device gives
// COM1, which is /dev/ttyS0, so a program is started only on profiles that
// name one that does not exist (NamesAMissingDevice).
#pragma once

#include <string>
#include <vector>

#include "core/profiletext.h"

struct KeptProfile {
    const char* name;
    const char* before; // nullptr: no profile at all
    const char* afterSave;
    const char* afterEnd;
};

inline const std::vector<KeptProfile> kKeptProfiles = {
    {"comments, blank lines, unknown keys and a custom order",
     "; KESTO answering machine\n"
     "# written by hand\n"
     "\n"
     "[KESTO]\n"
     "Rings=2\n"
     "; the modem on the desk\n"
     "Com=/nonexistent/tty1\n"
     "Speaker=loud\n"
     "Warnings=Y\n"
     "\n"
     "Baud=38400\n"
     "Debug=N\n"
     "LastFileID=17\n",
     "; KESTO answering machine\n"
     "# written by hand\n"
     "\n"
     "[KESTO]\n"
     "Rings=3\n"
     "; the modem on the desk\n"
     "Com=ttyS1\n"
     "Speaker=loud\n"
     "Warnings=Y\n"
     "\n"
     "Baud=19200\n"
     "Debug=N\n"
     "LastFileID=17\n",
     nullptr}, // the end writes the value it read: nothing changes
    {"other sections around, spacing and inline comments kept, missing keys added",
     "[Other]\n"
     "Com=COM9\n"
     "[KESTO]\n"
     "  Com = \"/nonexistent/tty2\"\n"
     "\n"
     "Baud =  9600   ; a slow line\n"
     "\n"
     "; the next section\n"
     "[Later]\n"
     "Rings=8\n",
     "[Other]\n"
     "Com=COM9\n"
     "[KESTO]\n"
     "  Com = ttyS1\n"
     "\n"
     "Baud =  19200   ; a slow line\n"
     "Rings=3\n"
     "Debug=N\n"
     "Warnings=N\n"
     "\n"
     "; the next section\n"
     "[Later]\n"
     "Rings=8\n",
     "[Other]\n"
     "Com=COM9\n"
     "[KESTO]\n"
     "  Com = \"/nonexistent/tty2\"\n"
     "\n"
     "Baud =  9600   ; a slow line\n"
     "LastFileID=0\n"
     "\n"
     "; the next section\n"
     "[Later]\n"
     "Rings=8\n"},
    {"CRLF lines", "[KESTO]\r\nCom=/nonexistent/tty3\r\nRings=5\r\n; end\r\n",
     "[KESTO]\r\nCom=ttyS1\r\nRings=3\r\nBaud=19200\r\nDebug=N\r\nWarnings=N\r\n; end\r\n",
     "[KESTO]\r\nCom=/nonexistent/tty3\r\nRings=5\r\nLastFileID=0\r\n; end\r\n"},
    {"section missing, last line without its end", "; nothing of ours\n[Other]\nx=1",
     "; nothing of ours\n[Other]\nx=1\n[KESTO]\nCom=ttyS1\nBaud=19200\nRings=3\nDebug=N\n"
     "Warnings=N\n",
     "; nothing of ours\n[Other]\nx=1\n[KESTO]\nLastFileID=0\n"},
    {"keys of another case are other keys; a read value rewritten as stored",
     "[KESTO]\nrings=9\nLastFileID = 1234567890 ; ten digits\ncom=COM1\nCom=/nonexistent/tty5\n"
     "Warnings=Yes",
     "[KESTO]\nrings=9\nLastFileID = 1234567890 ; ten digits\ncom=COM1\nCom=ttyS1\nWarnings=Y\n"
     "Baud=19200\nRings=3\nDebug=N\n",
     "[KESTO]\nrings=9\nLastFileID = 123456789 ; ten digits\ncom=COM1\nCom=/nonexistent/tty5\n"
     "Warnings=Yes"},
    {"the section twice: both set, missing keys added to the last",
     "[KESTO]\nCom=/nonexistent/tty6\nRings=1\n[X]\ny=2\n[KESTO]\nRings=2\n\n",
     "[KESTO]\nCom=ttyS1\nRings=3\n[X]\ny=2\n[KESTO]\nRings=3\nBaud=19200\nDebug=N\nWarnings=N\n\n",
     "[KESTO]\nCom=/nonexistent/tty6\nRings=1\n[X]\ny=2\n[KESTO]\nRings=2\nLastFileID=0\n\n"},
    {"empty file", "", "[KESTO]\nCom=ttyS1\nBaud=19200\nRings=3\nDebug=N\nWarnings=N\n",
     "[KESTO]\nLastFileID=0\n"},
    // A profile KESTO creates names the modem family it found out for itself.
    {"no profile", nullptr,
     "[KESTO]\nCom=ttyS1\nBaud=19200\nRings=3\nDebug=N\nWarnings=N\nModem=Auto\n",
     "[KESTO]\nLastFileID=0\nModem=Auto\n"},
};

// True when `profile` names a device that does not exist.
inline bool NamesAMissingDevice(const char* profile) {
    return profile != nullptr &&
           IniFindValue(profile, "KESTO", "Com").value_or("").starts_with("/nonexistent/");
}
