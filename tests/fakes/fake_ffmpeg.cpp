// A stand-in for ffmpeg in tests. It reads its input to the end and exits 0,
// unless told otherwise through its arguments (any other argument is
// ignored, so it accepts a real ffmpeg argument list). Its input is the one
// its "-i" argument names, as for the real one: a name of /proc/self/fd/3 is
// the passed descriptor, read with pread up to the "end," of a "subfile"
// input (as the real one reads its own opening of it), and a descriptor 3
// that is not open fails the run; anything else is its standard input. (An
// open descriptor 3 alone says nothing: the output file it opens may be 3.)
// Options:
//   --fake-exit-early CODE   exit with CODE at once, reading nothing
//   --fake-exit CODE         read everything, then exit with CODE
//   --fake-stderr BYTES      write BYTES bytes of 'e' to standard error first
//   --fake-count FILE        write the number of bytes read to FILE
//   --fake-args FILE         write the arguments, one a line, to FILE
//   --fake-pid FILE          write its process id to FILE first
//   --fake-output            write the bytes read to the last argument (the output path)
//   --fake-output-bytes N    once its input has ended, write N bytes to the output path
//   --fake-wait-for FILE     once its output is written, wait until FILE exists (at most 60 s)
//   --fake-hang              once its input has ended, never exit
//   --fake-stall             never read its input and never exit
// Callers that cannot add arguments (the argument list is fixed) put these
// options, separated by spaces, into the environment variable
// TOVALO_FAKE_FFMPEG_OPTIONS.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> options(argv + 1, argv + argc);
    if (const char* extra = std::getenv("TOVALO_FAKE_FFMPEG_OPTIONS")) {
        std::istringstream words(extra);
        for (std::string word; words >> word;) options.push_back(word);
    }
    int exit_code = 0;
    long stderr_bytes = 0;
    const char* count_file = nullptr;
    const char* args_file = nullptr;
    const char* pid_file = nullptr;
    const char* wait_file = nullptr;
    bool copy_output = false, hang = false, stall = false;
    int exit_early = -1;
    long output_bytes = -1;
    const std::string output_path = argc > 1 ? argv[argc - 1] : "";
    for (std::size_t i = 0; i < options.size(); ++i) {
        const std::string& a = options[i];
        bool has_value = i + 1 < options.size();
        if (a == "--fake-exit-early" && has_value) exit_early = std::atoi(options[++i].c_str());
        else if (a == "--fake-exit" && has_value) exit_code = std::atoi(options[++i].c_str());
        else if (a == "--fake-stderr" && has_value) stderr_bytes = std::atol(options[++i].c_str());
        else if (a == "--fake-count" && has_value) count_file = options[++i].c_str();
        else if (a == "--fake-args" && has_value) args_file = options[++i].c_str();
        else if (a == "--fake-pid" && has_value) pid_file = options[++i].c_str();
        else if (a == "--fake-wait-for" && has_value) wait_file = options[++i].c_str();
        else if (a == "--fake-output") copy_output = true;
        else if (a == "--fake-output-bytes" && has_value) output_bytes = std::atol(options[++i].c_str());
        else if (a == "--fake-hang") hang = true;
        else if (a == "--fake-stall") stall = true;
    }
    if (pid_file) {
        if (FILE* f = std::fopen(pid_file, "w")) {
            std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
            std::fclose(f);
        }
    }
    if (exit_early >= 0) return exit_early;
    if (stall) {
        while (true) ::pause();
    }
    if (args_file) {
        if (FILE* f = std::fopen(args_file, "w")) {
            for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
            std::fclose(f);
        }
    }
    std::string chunk(4096, 'e');
    while (stderr_bytes > 0) {
        long n = stderr_bytes < 4096 ? stderr_bytes : 4096;
        ssize_t w = ::write(2, chunk.data(), static_cast<size_t>(n));
        if (w <= 0) break;
        stderr_bytes -= w;
    }
    static char buffer[1 << 16];
    unsigned long long total = 0;
    std::string input_name;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-i") == 0) input_name = argv[i + 1];
    }
    const bool passed = input_name.find("/proc/self/fd/3") != std::string::npos;
    if (passed && ::fcntl(3, F_GETFD) < 0) {
        std::fprintf(stderr, "%s: No such file or directory\n", input_name.c_str());
        return 1;
    }
    unsigned long long end = ~0ULL;
    const std::string prefix = "subfile,,start,0,end,";
    if (passed && input_name.starts_with(prefix)) end = std::strtoull(input_name.c_str() + prefix.size(), nullptr, 10);
    FILE* output = copy_output && !output_path.empty() ? std::fopen(output_path.c_str(), "wb") : nullptr;
    while (true) {
        ssize_t n = 0;
        if (passed) {
            const unsigned long long left = end - total;
            if (left == 0) break;
            n = ::pread(3, buffer, left < sizeof buffer ? static_cast<size_t>(left) : sizeof buffer,
                        static_cast<off_t>(total));
        } else {
            n = ::read(0, buffer, sizeof buffer);
        }
        if (n <= 0) break;
        total += static_cast<unsigned long long>(n);
        if (output) std::fwrite(buffer, 1, static_cast<size_t>(n), output);
    }
    if (output) std::fclose(output);
    if (output_bytes >= 0 && !output_path.empty()) {
        if (FILE* f = std::fopen(output_path.c_str(), "wb")) {
            for (long k = 0; k < output_bytes; ++k) std::fputc('v', f);
            std::fclose(f);
        }
    }
    if (count_file) {
        if (FILE* f = std::fopen(count_file, "w")) {
            std::fprintf(f, "%llu\n", total);
            std::fclose(f);
        }
    }
    for (int waited = 0; wait_file && ::access(wait_file, F_OK) != 0; ++waited) {
        if (waited == 6000) return 3;
        ::usleep(10000);
    }
    if (hang) {
        while (true) ::pause();
    }
    return exit_code;
}
