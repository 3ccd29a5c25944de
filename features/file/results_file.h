// The feature file on its way to the results path.
//
// A results path that names a regular file, or nothing yet, is written through
// a temporary file in the same directory ("." + name + ".qent-" + six random
// characters), which is renamed over the results path only after its last byte
// is written, flushed, synced to disk and closed.  A failed, interrupted or
// killed run therefore leaves at the results path either the file that was
// there before or nothing, never a truncated feature file.  While the
// temporary exists, SIGHUP, SIGINT, SIGTERM and SIGXFSZ remove it before the
// signal takes its course (a signal the process ignores stays ignored).  Only
// SIGKILL and a crash of the machine can leave a temporary behind, and it never
// carries the results path's name.
//
// Anything that is not a regular file (a FIFO, a terminal, /dev/null, a
// descriptor named as /dev/stdout or /dev/fd/N) is opened and written directly,
// as a stream; nothing is ever removed there.
//
// A symbolic link as the results path is followed to the file it ends at, and
// that file is replaced: the link stays a link.  A path that cannot be written
// is refused at open: a directory, a missing directory, a file or directory
// without write permission, a file or directory on a read-only file system.
// Permission bits are honoured as a user without privileges sees them, also
// when the process runs as root, so that a file made read-only is not
// replaced by a privileged run either.
//
// On Linux the temporary is written back while the run goes on: every
// finished stretch of 8 MiB is handed to the disk at once, and the stretch
// three before it waited for (four in flight), so that the final sync has
// little left to do and the dirty data in memory stay bounded.  An error
// that such a call reports (the system reports it once) fails the run as the
// final sync would.  Elsewhere the final sync does all the writing.
//
// Any number of results files may be open at once in a process, on any
// threads (each used by one thread at a time): the signal handler removes
// every temporary pending when the signal arrives.  A signal handed on to a
// handler of the program's own (as an interpreter installs) has removed the
// temporaries all the same; their files then fail at finish.
//
// The library's callers reach this through feature_file.h.
#ifndef QENT_RESULTS_FILE_H
#define QENT_RESULTS_FILE_H

#include <atomic>
#include <cstdio>
#include <string>

struct ResultsFile {
    std::FILE* file = nullptr;  // where the feature file's bytes go
    std::string target;         // the file the temporary replaces; empty when written directly
    std::string temp;           // the temporary's path; empty when written directly
    struct WriteBehind* behind = nullptr;  // the temporary's descriptor and write-back
    std::atomic<char*>* pending = nullptr;  // the temporary's record for the signal handler
};

// Opens the results path for writing the feature file.  Returns 0 with
// `results` filled in, or -1 when the path cannot be written (nothing is
// created then).
int open_results_file(const char* path, ResultsFile* results);

// Checks every write, flushes, syncs and closes the file, then renames the
// temporary over the results path.  Returns 0 when the complete feature file
// is in place.  On any failure returns -1 and the temporary is removed, so
// the results path keeps whatever it held before the run.
int finish_results_file(ResultsFile* results);

// Closes the file and removes the temporary without touching the results
// path: for a run that gives up after opening.
void discard_results_file(ResultsFile* results);

#endif
