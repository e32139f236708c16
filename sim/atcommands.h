// The state of the simulated modem's AT command interpreter (atcommands.cpp):
// the settings the host's commands make, and command mode's own (the line
// being typed, a DLE waiting for its second byte). Loop thread only; a part
// of SimModem::Impl (simmodem_impl.h).
#pragma once

#include "sim/simmodem.h"

#include <string>
#include <vector>

// What the host's bytes are: commands, voice data to play (AT+VTX; VtxDrain
// while the buffer plays out after DLE ETX), or bytes during a reception.
enum class SimMode { Command, Vtx, VtxDrain, Vrx };

struct SimAtState {
    SimFamily family = SimFamily::ZyXEL;
    bool echo = true;
    int fclass = 0;
    int sreg[256] = {};
    int vsmMethod = 2, vsmRate = 9600;
    int flo = 1;                // AT+FLO: the flow control the host asked for (ZyXEL)
    std::vector<int> offered;   // V.253: format labels AT+VSM=? lists (`set formats`)
    int vcid = 0;               // V.253 AT+VCID: 1 formatted caller ID after the first RING
    int vsdSds = 128;           // V.253 AT+VSD sensitivity, reported only
    int vit = 0;                // V.253 AT+VIT, reported only
    int ifcDte = 2, ifcDce = 2; // V.253 AT+IFC, reported only
    SimMode mode = SimMode::Command;
    std::string commandLine;
    bool commandOverflow = false;
    bool dleIn = false;    // a DLE from the host waits for its second byte
    std::string pendingIn; // host bytes that came while the buffer played out
};
