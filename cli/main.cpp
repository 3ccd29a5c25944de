#include <cstdio>

#include "run.h"

int main(int argc, char** argv) {
    // Line by line, also into a file or a pipe: a run that a signal ends
    // (the results file's handlers re-raise it) has still delivered every
    // line it printed.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    return run_qent(argc, argv);
}
