// Bit rates that have no B-constant in <termios.h> (76800 bit/s, say), set
// through the kernel's termios2 interface with BOTHER. The code lives in a C
// file of its own because <asm/termbits.h>, which defines termios2, clashes
// with <termios.h>.
//
// No state. The ioctl is passed in, so that these calls go through the serial
// layer's system call table like every other call on the port.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*ComIoctlFn)(int fd, unsigned long request, void* arg);

/* Sets input and output speed of `fd` to `baud` bit/s with BOTHER. Returns 0,
 * or -1 with errno set by the failed ioctl. */
int ComSetOtherSpeed(int fd, unsigned long baud, ComIoctlFn ioctlFn);

/* Reads the output and input speed of `fd` in bit/s. Returns 0, or -1 with
 * errno set. */
int ComQuerySpeed(int fd, unsigned long* outBaud, unsigned long* inBaud, ComIoctlFn ioctlFn);

/* The c_cflag speed bits (CBAUD) that mean "speed given in bit/s" (BOTHER). */
unsigned ComOtherSpeedBits(void);

#ifdef __cplusplus
}
#endif
