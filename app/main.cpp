// kesto: telephone answering machine for a voice modem.
#include "app/startup.h"

int main(int argc, char** argv) {
    return KestoMain(argc, argv);
}
