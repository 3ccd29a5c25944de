#include "run.h"
int run_qent(int, char**) { return 0; }
