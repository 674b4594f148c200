// A stand-in for ffmpeg in tests. It reads its standard input to the end and
// exits 0, unless told otherwise through its arguments (any other argument is
// ignored, so it accepts a real ffmpeg argument list):
//   --fake-exit-early CODE   exit with CODE at once, reading nothing
//   --fake-exit CODE         read everything, then exit with CODE
//   --fake-stderr BYTES      write BYTES bytes of 'e' to standard error first
//   --fake-count FILE        write the number of bytes read to FILE
//   --fake-args FILE         write the arguments, one a line, to FILE
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    int exit_code = 0;
    long stderr_bytes = 0;
    const char* count_file = nullptr;
    const char* args_file = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--fake-exit-early" && has_value) return std::atoi(argv[i + 1]);
        if (a == "--fake-exit" && has_value) exit_code = std::atoi(argv[++i]);
        else if (a == "--fake-stderr" && has_value) stderr_bytes = std::atol(argv[++i]);
        else if (a == "--fake-count" && has_value) count_file = argv[++i];
        else if (a == "--fake-args" && has_value) args_file = argv[++i];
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
    while (true) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) break;
        total += static_cast<unsigned long long>(n);
    }
    if (count_file) {
        if (FILE* f = std::fopen(count_file, "w")) {
            std::fprintf(f, "%llu\n", total);
            std::fclose(f);
        }
    }
    return exit_code;
}
