/*
 * Installs a shell script named `adb` and talks to it only through files in its folder. The test
 * writes answer and sleep files, the script reads them and leaves a numbered record of each run,
 * and runs_in() turns those records back into words.
 */
#include "support/fake_adb_program.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

namespace telvane::test {

namespace fs = std::filesystem;

// A run takes the first number with no record, and that number also picks its answer: the third
// run writes `run.2` and prints `out.2` if it exists.
const char* const FAKE_ADB_PROGRAM = R"sh(#!/bin/sh
d="$(dirname "$0")"
n=0
while [ -e "$d/run.$n" ]; do n=$((n+1)); done
printf '%s\0' "$@" > "$d/run.$n"
if [ -e "$d/out.$n" ]; then cat "$d/out.$n"; elif [ -e "$d/out" ]; then cat "$d/out"; fi
if [ -e "$d/sleep" ]; then exec sleep "$(cat "$d/sleep")"; fi
)sh";

FakeAdbProgram::FakeAdbProgram() {
    write_text_file(path(), FAKE_ADB_PROGRAM);
    ::chmod(path().c_str(), 0755);
}

void FakeAdbProgram::answer(const std::string& output) {
    write_text_file(_folder / "out", output);
}

void FakeAdbProgram::answer_each(const std::vector<std::string>& outputs) {
    for (std::size_t i = 0; i < outputs.size(); ++i)
        write_text_file(_folder / ("out." + std::to_string(i)), outputs[i]);
}

void FakeAdbProgram::hang(std::chrono::duration<double> time) {
    write_text_file(_folder / "sleep", fmt::format("{}", time.count()));
}

void FakeAdbProgram::reset() {
    for (const auto& entry : fs::directory_iterator(_folder)) {
        // With the records gone, numbering starts at 0 again.
        if (entry.path().filename() != "adb") fs::remove(entry.path());
    }
}

std::vector<std::vector<std::string>> FakeAdbProgram::runs_in(const fs::path& folder) {
    std::vector<std::vector<std::string>> runs;
    for (int n = 0; fs::exists(folder / ("run." + std::to_string(n))); ++n) {
        const std::string text = read_text_file(folder / ("run." + std::to_string(n)));
        std::vector<std::string> words;
        std::size_t start = 0;
        // A NUL ends each word, so empty words survive: `a`, NUL, NUL reads as `a` and an empty
        // word.
        for (std::size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
            words.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        runs.push_back(words);
    }
    return runs;
}

}  // namespace telvane::test
