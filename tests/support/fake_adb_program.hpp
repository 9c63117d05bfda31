// A stand-in for the adb program, for what still runs it: the remote command server's raw command
// lines, `adb start-server` when no server answers, the gateway's restart and kill of the server.
// (Everything else speaks to the adb server's socket: fake_adb_server.hpp.)
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace telvane::test {

// The script: it records the words of every run in its own folder (run.<n>, NUL-separated),
// prints the canned output of that run (out.<n>, else out, else nothing), then sleeps if told to
// (as `sleep` itself, so that a kill at a time limit ends it).
extern const char* const FAKE_ADB_PROGRAM;

class FakeAdbProgram {
  public:
    // The script as `adb` in a temporary folder of its own.
    FakeAdbProgram();

    std::string path() const { return (_folder / "adb").string(); }

    // Every run prints `output`.
    void answer(const std::string& output);
    // Run n prints outputs[n] (runs beyond them print what answer() set, or nothing).
    void answer_each(const std::vector<std::string>& outputs);
    // After printing, every run sleeps this long.
    void hang(std::chrono::duration<double> time = std::chrono::seconds(30));
    // Forgets the runs and the answers.
    void reset();

    // The words of every run so far, the program's path left out.
    std::vector<std::vector<std::string>> runs() const { return runs_in(_folder); }
    // The same for the script installed elsewhere (e.g. in a gateway's Resources folder).
    static std::vector<std::vector<std::string>> runs_in(const std::filesystem::path& folder);

  private:
    TempDir _dir;
    std::filesystem::path _folder = _dir.path();
};

}  // namespace telvane::test
