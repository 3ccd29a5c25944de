#include "run.h"

int main(int argc, char** argv) { return run_qent(argc, argv); }
