// The tool's run: nine positional arguments in, one feature file out.
#ifndef QENT_RUN_H
#define QENT_RUN_H

// Parses a decimal integer as atoi does: leading white space, an optional
// sign, then digits up to the first other character; no digits give 0.
// Digits beyond the int range wrap around modulo 2^32 (no undefined
// behaviour).
int parse_int_atoi(const char* text);

// Prints the usage banner on standard output.
void print_usage();

// The whole run sequence of the QENT tool; returns the exit status (0, or a
// negative value that the shell sees modulo 256).
int run_qent(int argc, char** argv);

#endif
