// oru-desktop: the signing agent.
#include <unistd.h>

#include <cstring>

#include "support/child_process.hpp"

int main(int argc, char** argv) {
    quilla::ignoreSigpipe();
    (void)argc;
    (void)argv;
    pause();
    return 0;
}
