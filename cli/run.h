#ifndef QENT_RUN_H
#define QENT_RUN_H
int run_qent(int argc, char** argv);
#endif
