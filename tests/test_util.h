// Helpers shared by the tests: scratch directories, small files, and running
// the QENT executable as a child process with its output captured.
#ifndef QENT_TEST_UTIL_H
#define QENT_TEST_UTIL_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qent_test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

struct ToolResult {
    int status = -1;         // exit status as the shell sees it (0 to 255)
    std::string output;      // everything written to standard output
};

// Replaces the calling process, a child of the test, with the QENT executable
// run on `args` (argument 0 excluded); returns only when that fails.  A cross
// build starts it through the emulator that it runs its programs under
// (QENT_EMULATOR: CMake's CMAKE_CROSSCOMPILING_EMULATOR, its words joined by
// spaces), so that no kernel support for the target's programs is needed.
void exec_tool(const std::vector<std::string>& args);

// Runs the QENT executable with `args` (argument 0 excluded) and waits for it.
ToolResult run_tool(const std::vector<std::string>& args);

// As above; `in_child` runs in the child just before the executable is
// started (to set a resource limit or a signal action).  A child ended by a
// signal reports 128 plus the signal's number, as a shell does.
ToolResult run_tool(const std::vector<std::string>& args, const std::function<void()>& in_child);

// The names in a directory, "." and ".." excluded, sorted.
using Names = std::vector<std::string>;
Names list_dir(const std::string& path);

// The sample rasters of the repository.
inline const std::string examples = QENT_EXAMPLES_DIR;

}  // namespace qent_test

#endif
