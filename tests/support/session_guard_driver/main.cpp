// A test executable's stand-in for the test of the session guard
// (support/session_guard.cpp), guarded as the test executables are: it
// starts a child in a process group of its own, as the program starts each
// git, which writes its id to the file named by the one argument and then
// lives until it is killed; the driver waits to be killed itself.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string file = argv[1];
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::setpgid(0, 0);
        // Whole from the moment it exists: written aside, then moved into place.
        const std::string aside = file + ".partial";
        const std::string id = std::to_string(::getpid()) + "\n";
        const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, id.data(), id.size()) != static_cast<ssize_t>(id.size()) || ::close(fd) != 0 ||
            ::rename(aside.c_str(), file.c_str()) != 0)
            ::_exit(1);
        for (;;) ::pause();
    }
    for (;;) ::pause();
}
