// The scenario language of the simulated modem as one table: each row is a
// command with its ScnOp, its word, the parser of its arguments (a pure
// function in scenario.cpp), what the modem does with it (a member of
// SimModem::Impl in runner.cpp) and its text for `modemsim --help`. The enum
// ScnOp, the parser's dispatch, the help text and the runner's dispatch are
// all made from it, so a new command is one row here and its two functions.
//
// X(Op, "word", Parse, Run, "help") -- the help is the command's block of the
// --help text, lines of two blanks, the syntax padded to 26 columns, the
// explanation; "" for a command described by the row before it.
#pragma once

// clang-format off
#define SIM_SCENARIO_COMMANDS(X)                                                                   \
    X(Wait, "wait", ParseSecondsArg, RunWait,                                                      \
      "  wait SECONDS            pause this scenario\n")                                           \
    X(Ring, "ring", ParseRing, RunRing,                                                            \
      "  ring [N] [from NUMBER [at MM-DD hh:mm] [name TEXT]]\n"                                    \
      "                          a call comes in: RING every 6 s (2 s on, 4 s off) until\n"        \
      "                          answered, or until the caller gives up after N rings;\n"          \
      "                          with a caller, TIME: and CALLER NUMBER: lines follow the\n"       \
      "                          second RING (V.253: DATE =, TIME =, NMBR =, NAME =\n"             \
      "                          after the first, once the host sent AT+VCID=1)\n")                \
    X(Answer, "answer", ParseAnswer, RunAnswer,                                                    \
      "  answer normal           answer in voice mode after S0 rings (the default)\n"              \
      "  answer after N          answer in voice mode after N rings, whatever S0 says\n"           \
      "  answer delay SECONDS    answer as normal, but VCON comes SECONDS later\n"                 \
      "  answer never            do not answer at all\n"                                           \
      "  answer now              answer the ringing call at once\n")                               \
    X(Say, "say", ParseSay, RunSay,                                                              \
      "  say FILE                the caller speaks: FILE's voice data (a voice file's\n"           \
      "                          header is skipped; a .wav file is encoded when the\n"             \
      "                          simulator was built with the codec); waits for a\n"               \
      "                          connected call and goes on when the sound is over\n")             \
    X(Silence, "silence", ParseSecondsArg, RunSilence,                                               \
      "  silence SECONDS         the caller is silent for SECONDS (waits like say)\n")             \
    X(Key, "key", ParseKey, RunKey,                                                                \
      "  key CHARS               send each character as a shielded code (DLE + char)\n")           \
    X(Busy, "busy", ParseNoArgs, RunBusy,                                                          \
      "  busy | dialtone         busy tone / dial tone on the line: DLE b / DLE d now\n"           \
      "                          and every 4 s while the modem is off hook\n")                     \
    X(Dialtone, "dialtone", ParseNoArgs, RunDialtone, "")                                              \
    X(Hangup, "hangup", ParseNoArgs, RunHangup,                                                    \
      "  hangup                  the caller hangs up (a ringing call stops ringing)\n")            \
    X(Unplug, "unplug", ParseNoArgs, RunUnplug,                                                    \
      "  unplug                  the modem vanishes: pseudo-terminal closed, link removed\n")      \
    X(Replug, "replug", ParseNoArgs, RunReplug,                                                    \
      "  replug                  a new pseudo-terminal behind the same link, modem reset\n")       \
    X(Garbage, "garbage", ParseGarbage, RunGarbage,                                                \
      "  garbage N               N random bytes to the host\n")                                    \
    X(Longline, "longline", ParseLongline, RunLongline,                                            \
      "  longline N              a line of N characters (CR LF, text, CR LF)\n")                   \
    X(Send, "send", ParseEscaped, RunSend,                                                         \
      "  send TEXT               raw bytes to the host (escapes \\r \\n \\t \\\\ \\xHH)\n")        \
    X(SendFile, "sendfile", ParseSendFile, RunSendFile,                                            \
      "  sendfile FILE           FILE's bytes to the host, as they are\n")                         \
    X(Line, "line", ParseEscaped, RunLine,                                                         \
      "  line TEXT               a result line: CR LF TEXT CR LF\n")                               \
    X(Await, "await", ParseAwait, RunAwait,                                                        \
      "  await WHAT              wait until: open (the host has the device open),\n"               \
      "                          close (it has not), etx (the host ended voice data\n"             \
      "                          with DLE ETX), answer (a call is connected), onhook,\n"           \
      "                          offhook, idle (command mode), or a command line the\n"            \
      "                          host sent that starts with WHAT (e.g. await AT+VRX);\n"           \
      "                          commands count from this scenario's previous await\n")            \
    X(Respond, "respond", ParseRespond, RunRespond,                                                \
      "  respond PREFIX HOW      how the modem answers command lines starting with\n"              \
      "                          PREFIX (case-blind, e.g. AT+FCLASS=8, ATS0): never\n"             \
      "                          (ignored, no result), error (ERROR, not carried out),\n"          \
      "                          line TEXT (that one result line only), normal (as\n"              \
      "                          usual again)\n")                                                  \
    X(Set, "set", ParseSet, RunSet,                                                                \
      "  set id TEXT             ATI identification (default 2864; V.253 56000)\n"                 \
      "  set formats LIST        (V.253) the formats AT+VSM=? lists, e.g. 140,141 for a\n"         \
      "                          modem offering no format KESTO can store\n"                       \
      "  set buffer|high|low N   transmit buffer size and its XOFF/XON marks (bytes)\n"            \
      "  set silence SECONDS     silence before DLE s / DLE q in reception (0: off)\n"             \
      "  set timeout SECONDS     limit of await and of say's wait for a call (60)\n"               \
      "  set seed N              seed of garbage\n"                                                \
      "  set flood on|off        reception data as fast as the host takes them\n"                  \
      "  set tonemarks off|tilde|del  (V.253) each key as a tone: DLE / at its start in\n"     \
      "                          reception, the digit, DLE ~ or DLE DEL at its end\n")         \
    X(Note, "note", ParseNote, RunNote,                                                            \
      "  note TEXT               a note in the transcript\n")                                      \
    X(Stats, "stats", ParseNoArgs, RunStats,                                                       \
      "  stats | status          reply with the counters / the modem's state\n")                   \
    X(Status, "status", ParseNoArgs, RunStatus, "")                                                \
    X(Quit, "quit", ParseQuit, RunQuit,                                                            \
      "  quit [CODE]             end the simulator\n")                                             \
    X(Repeat, "repeat", ParseRepeat, RunRepeat,                                                    \
      "  repeat [N]              (scenario files) start the file again, N times or\n"              \
      "                          for ever; then go on with the line after it\n")
// clang-format on
