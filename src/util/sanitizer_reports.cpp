// In a sanitizer build for the tests (TELVANE_SANITIZE, see scripts/sanitizer-tests.sh), every
// program of the build also notes each sanitizer report it makes in the build's report folder,
// whatever environment it was started with: the tests start the gateway with an environment of
// their own, and a report of the gateway must fail the run even when the test does not see the
// gateway end. The report itself still goes to standard error. In other builds this file is
// empty.
#ifdef TELVANE_SANITIZER_REPORTS

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace {

void write_all(int fd, const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, text, size);
        if (written <= 0) return;
        text += written;
        size -= static_cast<std::size_t>(written);
    }
}

// The decimal digits of `number` at the end of `end`; answers where they begin.
char* decimal(char* end, long number) {
    do {
        *--end = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0);
    return end;
}

}  // namespace

// UndefinedBehaviorSanitizer prints no summary line unless told to, and its stack only when told
// to; the options of the environment come after these.
extern "C" const char* __ubsan_default_options() {
    return "print_summary=1:print_stacktrace=1";
}

// Every sanitizer runtime ends each report with its summary line through this hook, which the
// program may define. Written with plain system calls: it runs inside the runtime's report.
extern "C" void __sanitizer_report_error_summary(const char* summary) {
    const std::size_t length = std::strlen(summary);
    write_all(STDERR_FILENO, summary, length);
    write_all(STDERR_FILENO, "\n", 1);

    // <folder>/report.<pid>: the summary line and the program. Nothing when the folder does
    // not exist (a program of the build run by hand).
    constexpr const char* FOLDER = TELVANE_SANITIZER_REPORTS "/report.";
    char path[4096];
    char digits[24];
    const char* pid = decimal(digits + sizeof digits, ::getpid());
    const std::size_t pid_length = static_cast<std::size_t>(digits + sizeof digits - pid);
    if (std::strlen(FOLDER) + pid_length >= sizeof path) return;
    std::memcpy(path, FOLDER, std::strlen(FOLDER));
    std::memcpy(path + std::strlen(FOLDER), pid, pid_length);
    path[std::strlen(FOLDER) + pid_length] = '\0';
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_all(fd, summary, length);
    char program[4096];
    const ssize_t program_length = ::readlink("/proc/self/exe", program, sizeof program);
    if (program_length > 0) {
        write_all(fd, " (in ", 5);
        write_all(fd, program, static_cast<std::size_t>(program_length));
        write_all(fd, ")", 1);
    }
    write_all(fd, "\n", 1);
    ::close(fd);
}

#endif
