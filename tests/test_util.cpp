/*
 * Runs the tool under test in a child process and gives back its exit status and standard output,
 * with helpers for scratch directories and whole files. The child's output goes to a temporary
 * file rather than a pipe, so the parent can wait first and read afterwards without a full pipe
 * blocking the child. Setup failures throw.
 */
#include "test_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qent_test {

ScratchDir::ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qent-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable string.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    // With an error code, remove_all reports failures there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool file_exists(const std::string& path) {
    struct stat st;
    // lstat doesn't follow links, so a dangling symlink counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

// Returns only if execv fails. The emulator's words, split at whitespace, precede the tool, and
// execv doesn't search PATH for the first.
void exec_tool(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    std::istringstream emulator(QENT_EMULATOR);
    for (std::string word; emulator >> word;) words.push_back(word);
    words.push_back(QENT_EXE);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Taken once words is complete, since growing it could invalidate these pointers.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
}

ToolResult run_tool(const std::vector<std::string>& args) { return run_tool(args, [] {}); }

ToolResult run_tool(const std::vector<std::string>& args, const std::function<void()>& in_child) {
    ToolResult result;
    char out_tmpl[] = "/tmp/qent-out-XXXXXX";
    const int out_fd = mkstemp(out_tmpl);
    if (out_fd < 0) throw std::runtime_error("mkstemp failed");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, STDOUT_FILENO);
        in_child();
        exec_tool(args);
        // _exit skips the exit handlers and stdio buffers inherited from the parent.
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(out_fd);
    // Death by signal 9 gives 137, as in a shell.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.output = read_file(out_tmpl);
    unlink(out_tmpl);
    return result;
}

Names list_dir(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace qent_test
