/* Speeds through termios2 and BOTHER; see com_speed.h. No state. */
#include "modem/com_speed.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

int ComSetOtherSpeed(int fd, unsigned long baud, ComIoctlFn ioctlFn) {
    struct termios2 t;
    if (ioctlFn(fd, TCGETS2, &t) != 0) return -1;
    /* Output speed in bit/s; the input speed bits (CIBAUD) cleared, which
     * makes the input speed follow the output speed. */
    t.c_cflag &= ~(tcflag_t)(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER;
    t.c_ospeed = (speed_t)baud;
    t.c_ispeed = (speed_t)baud;
    return ioctlFn(fd, TCSETS2, &t);
}

int ComQuerySpeed(int fd, unsigned long* outBaud, unsigned long* inBaud, ComIoctlFn ioctlFn) {
    struct termios2 t;
    if (ioctlFn(fd, TCGETS2, &t) != 0) return -1;
    *outBaud = t.c_ospeed;
    *inBaud = t.c_ispeed;
    return 0;
}

unsigned ComOtherSpeedBits(void) {
    return BOTHER;
}
