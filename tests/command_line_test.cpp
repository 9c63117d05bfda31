
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/command_line.hpp"
#include "gateway/process_values.hpp"
#include "gateway/strings.hpp"
#include "support/test_support.hpp"

// POSIX leaves the declaration of environ to the program. ProgramRun builds the child's
// environment from it.
extern char** environ;

namespace telvane {
namespace {

namespace fs = std::filesystem;
using Kind = gateway::ParseOutcome::Kind;

// Matched only as the start of the text, so options listed later in the summary can change without
// touching these tests.
constexpr const char* USAGE_START = "usage: telvane [-h] [--port PORT]";
constexpr const char* ERROR_PREFIX = "telvane: error: ";

// The defaults, changed by `change`.
gateway::Options options_with(const std::function<void(gateway::Options&)>& change = {}) {
    gateway::Options options;
    options.logdirectory = gateway::storage_path();
    if (change) change(options);
    return options;
}

// One row: the words, and either the options they give, help, or the parts the error line holds.
struct Case {
    std::vector<std::string> words;
    Kind kind;
    gateway::Options expected{};
    std::vector<std::string> error_parts{};
};

Case accepted(std::vector<std::string> words, const std::function<void(gateway::Options&)>& change = {}) {
    return {std::move(words), Kind::options, options_with(change)};
}

Case rejected(std::vector<std::string> words, std::vector<std::string> error_parts) {
    return {std::move(words), Kind::error, {}, std::move(error_parts)};
}

std::string range_error(const std::string& option, int maximum, const std::string& value) {
    return fmt::format("argument --{}: {}", option, fmt::format(gateway::RANGE_ERROR, maximum, value));
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    // The separator goes in front of each word but the first, so {"--port", "0"} gives "--port 0"
    // with no space at either end.
    for (const auto& word : words)
        out += (out.empty() ? "" : " ") + word;
    return out;
}

TEST(CommandLineTest, ReadArgsFollowsTheOptionRules) {
    test::TempDir temp;
    const fs::path plain_file = temp / "plain";
    test::write_text_file(plain_file, "not a folder");
    const fs::path below_file = plain_file / "logs";
    const fs::path nested = temp / "new" / "nested" / "logs";
    const fs::path existing = temp.path();
    const fs::path by_prefix = temp / "by_prefix";
    const fs::path by_equals = temp / "by_equals";

    const std::vector<Case> cases = {
        accepted({}),
        // Port
        accepted({"--port", "65535"}, [](gateway::Options& o) { o.port = 65535; }),
        accepted({"--port", "1"}, [](gateway::Options& o) { o.port = 1; }),
        accepted({"--port=8080"}, [](gateway::Options& o) { o.port = 8080; }),
        accepted({"--port", "1", "--port", "2"}, [](gateway::Options& o) { o.port = 2; }),
        rejected({"--port", "0"}, {range_error("port", 65535, "0")}),
        rejected({"--port", "65536"}, {range_error("port", 65535, "65536")}),
        rejected({"--port", "-5"}, {range_error("port", 65535, "-5")}),
        rejected({"--port", "99999999999999999999"}, {range_error("port", 65535, "99999999999999999999")}),
        rejected({"--port", "abc"}, {"argument --port: ", "'abc'"}),
        rejected({"--port", "12.5"}, {"argument --port: ", "'12.5'"}),
        rejected({"--port="}, {"argument --port: "}),
        // Log limit
        accepted({"--loglimit", "1"}, [](gateway::Options& o) { o.loglimit = 1; }),
        accepted({"--loglimit", "30"}, [](gateway::Options& o) { o.loglimit = 30; }),
        rejected({"--loglimit", "0"}, {range_error("loglimit", 30, "0")}),
        rejected({"--loglimit", "31"}, {range_error("loglimit", 30, "31")}),
        rejected({"--loglimit", "seven"}, {"argument --loglimit: ", "'seven'"}),
        // Debug: an optional truth word; without one debugging stays off.
        accepted({"--debug", "YES"}, [](gateway::Options& o) { o.debug = true; }),
        accepted({"--debug", "on"}, [](gateway::Options& o) { o.debug = true; }),
        accepted({"--debug", "1"}, [](gateway::Options& o) { o.debug = true; }),
        accepted({"--debug=True"}, [](gateway::Options& o) { o.debug = true; }),
        accepted({"--debug", "off"}),
        accepted({"--debug", "N"}),
        accepted({"--debug"}),
        accepted({"--debug", "--port", "1234"}, [](gateway::Options& o) { o.port = 1234; }),
        accepted({"--debug", "y", "--port", "1234"},
                 [](gateway::Options& o) {
                     o.debug = true;
                     o.port = 1234;
                 }),
        rejected({"--debug", "maybe"}, {"argument --debug: ", "'maybe'"}),
        rejected({"--debug="}, {"argument --debug: "}),
        // Address
        accepted({"--ip_address", "0.0.0.0"}, [](gateway::Options& o) { o.ip_address = "0.0.0.0"; }),
        accepted({"--ip_address", "::1"}, [](gateway::Options& o) { o.ip_address = "::1"; }),
        accepted({"--ip_address=10.1.2.3"}, [](gateway::Options& o) { o.ip_address = "10.1.2.3"; }),
        rejected({"--ip_address", "192.168.1.300"}, {"argument --ip_address: ", "'192.168.1.300'"}),
        rejected({"--ip_address", "localhost"}, {"argument --ip_address: ", "'localhost'"}),
        // Log directory: created with its parents; refused where it cannot be.
        accepted({"--logdirectory", nested.string()}, [&](gateway::Options& o) { o.logdirectory = nested; }),
        accepted({"--logdirectory", existing.string()},
                 [&](gateway::Options& o) { o.logdirectory = existing; }),
        accepted({"--logdirectory=" + by_equals.string()},
                 [&](gateway::Options& o) { o.logdirectory = by_equals; }),
        rejected({"--logdirectory", below_file.string()},
                 {fmt::format("argument --logdirectory: Path {} is not creatable and doesn't exist.",
                              below_file.string())}),
        rejected({"--logdirectory", plain_file.string()},
                 {fmt::format("argument --logdirectory: Path {} is not creatable and doesn't exist.",
                              plain_file.string())}),
        // More origins and host names: comma-separated, repeatable, kept in their normal form.
        accepted({"--allowed_origins", "http://lab-dashboard.example:8080"},
                 [](gateway::Options& o) { o.allowed_origins = {"http://lab-dashboard.example:8080"}; }),
        accepted(
            {"--allowed_origins=HTTP://Lab.Example:80, https://[FD00::1]:8443,https://b.example:443"},
            [](gateway::Options& o) {
                o.allowed_origins = {"http://lab.example", "https://[fd00::1]:8443", "https://b.example"};
            }),
        accepted(
            {"--allowed_origins", "http://a.example", "--allowed_o", "http://b.example:81,http://a.example"},
            [](gateway::Options& o) {
                o.allowed_origins = {"http://a.example", "http://b.example:81"};
            }),
        accepted({"--allowed_hosts", "Gateway.Lab.example,10.0.0.5,[fd00::7]", "--allowed_h", "FD00::8"},
                 [](gateway::Options& o) {
                     o.allowed_hosts = {"gateway.lab.example", "10.0.0.5", "fd00::7", "fd00::8"};
                 }),
        rejected({"--allowed_origins", "null"}, {"argument --allowed_origins: ", "'null'"}),
        rejected({"--allowed_origins", "lab.example:8080"},
                 {"argument --allowed_origins: ", "'lab.example:8080'"}),
        rejected({"--allowed_origins", "ftp://lab.example"},
                 {"argument --allowed_origins: ", "'ftp://lab.example'"}),
        rejected({"--allowed_origins", "http://lab.example/"},
                 {"argument --allowed_origins: ", "'http://lab.example/'"}),
        rejected({"--allowed_origins", "http://lab.example:65536"},
                 {"argument --allowed_origins: ", "'http://lab.example:65536'"}),
        rejected({"--allowed_origins", "http://user@lab.example"},
                 {"argument --allowed_origins: ", "'http://user@lab.example'"}),
        rejected({"--allowed_origins", "http://a.example,,http://b.example"},
                 {"argument --allowed_origins: ", "''"}),
        rejected({"--allowed_origins="}, {"argument --allowed_origins: "}),
        rejected({"--allowed_origins"}, {"argument --allowed_origins"}),
        rejected({"--allowed_hosts", "lab.example:8080"},
                 {"argument --allowed_hosts: ", "'lab.example:8080'"}),
        rejected({"--allowed_hosts", "http://lab.example"},
                 {"argument --allowed_hosts: ", "'http://lab.example'"}),
        rejected({"--allowed_hosts", "lab.example,"}, {"argument --allowed_hosts: ", "''"}),
        rejected({"--allowed_hosts", "[10.0.0.5]"}, {"argument --allowed_hosts: ", "'[10.0.0.5]'"}),
        rejected({"--allowed", "http://a.example"}, {"--allowed", "--allowed_origins", "--allowed_hosts"}),
        // The calls out: on unless a truth word turns them off; --check runs the doctor only.
        accepted({"--usage_beacon", "false"}, [](gateway::Options& o) { o.usage_beacon = false; }),
        accepted({"--usage_beacon=ON"}, [](gateway::Options& o) { o.usage_beacon = true; }),
        accepted({"--upgrade_check", "0"}, [](gateway::Options& o) { o.upgrade_check = false; }),
        accepted({"--upgrade", "no", "--usage", "n"},
                 [](gateway::Options& o) {
                     o.upgrade_check = false;
                     o.usage_beacon = false;
                 }),
        accepted({"--check"}, [](gateway::Options& o) { o.check = true; }),
        rejected({"--usage_beacon", "maybe"}, {"argument --usage_beacon: ", "'maybe'"}),
        rejected({"--upgrade_check"}, {"argument --upgrade_check: expected one argument"}),
        rejected({"--check=1"}, {"--check"}),
        rejected({"--u", "false"}, {"--u", "--usage_beacon", "--upgrade_check"}),
        // Hidden flags: accepted, and they change nothing that the gateway reads.
        accepted({"--dev", "--production"},
                 [](gateway::Options& o) {
                     o.dev = true;
                     o.production = true;
                 }),
        rejected({"--dev=1"}, {"--dev"}),
        // Unambiguous prefixes
        accepted({"--po", "1234"}, [](gateway::Options& o) { o.port = 1234; }),
        accepted({"--po=1234"}, [](gateway::Options& o) { o.port = 1234; }),
        accepted({"--ip", "0.0.0.0"}, [](gateway::Options& o) { o.ip_address = "0.0.0.0"; }),
        accepted({"--logd", by_prefix.string()}, [&](gateway::Options& o) { o.logdirectory = by_prefix; }),
        accepted({"--logl", "3"}, [](gateway::Options& o) { o.loglimit = 3; }),
        accepted({"--deb", "on"}, [](gateway::Options& o) { o.debug = true; }),
        accepted({"--prod"}, [](gateway::Options& o) { o.production = true; }),
        rejected({"--d"}, {"--d", "--debug", "--dev"}),
        rejected({"--log", "3"}, {"--log", "--loglimit", "--logdirectory"}),
        rejected({"--p", "1"}, {"--p", "--port", "--production"}),
        // Anything else
        rejected({"--verbose"}, {"--verbose"}),
        rejected({"extra"}, {"extra"}),
        rejected({"--port", "1234", "extra"}, {"extra"}),
        rejected({"-x"}, {"-x"}),
        rejected({"--port"}, {"argument --port"}),
        rejected({"--port", "--debug"}, {"argument --port"}),
        rejected({"--ip_address"}, {"argument --ip_address"}),
        rejected({"--loglimit"}, {"argument --loglimit"}),
        rejected({"--logdirectory"}, {"argument --logdirectory"}),
        rejected({"--port", "0", "--help"}, {range_error("port", 65535, "0")}),
        // Help
        {{"-h"}, Kind::help},
        {{"--help"}, Kind::help},
        {{"--he"}, Kind::help},
        {{"--help", "--port", "0"}, Kind::help},
    };

    for (const Case& row : cases) {
        SCOPED_TRACE("words: " + joined(row.words));
        const gateway::ParseOutcome outcome = gateway::read_args(row.words);
        ASSERT_EQ(outcome.kind, row.kind) << outcome.text;
        switch (row.kind) {
            case Kind::options:
                EXPECT_EQ(outcome.options.port, row.expected.port);
                EXPECT_EQ(outcome.options.ip_address, row.expected.ip_address);
                EXPECT_EQ(outcome.options.debug, row.expected.debug);
                EXPECT_EQ(outcome.options.loglimit, row.expected.loglimit);
                EXPECT_EQ(outcome.options.logdirectory, row.expected.logdirectory);
                EXPECT_EQ(outcome.options.dev, row.expected.dev);
                EXPECT_EQ(outcome.options.production, row.expected.production);
                EXPECT_EQ(outcome.options.allowed_origins, row.expected.allowed_origins);
                EXPECT_EQ(outcome.options.allowed_hosts, row.expected.allowed_hosts);
                EXPECT_EQ(outcome.options.usage_beacon, row.expected.usage_beacon);
                EXPECT_EQ(outcome.options.upgrade_check, row.expected.upgrade_check);
                EXPECT_EQ(outcome.options.check, row.expected.check);
                if (outcome.options.logdirectory != gateway::storage_path()) {
                    EXPECT_TRUE(fs::is_directory(outcome.options.logdirectory));
                }
                break;
            case Kind::help:
                EXPECT_TRUE(outcome.text.starts_with(USAGE_START)) << outcome.text;
                break;
            case Kind::error: {
                // The usage summary, then one error line naming the option.
                EXPECT_TRUE(outcome.text.starts_with(USAGE_START)) << outcome.text;
                ASSERT_TRUE(outcome.text.ends_with("\n"));
                const auto line_start = outcome.text.rfind('\n', outcome.text.size() - 2) + 1;
                const std::string line =
                    outcome.text.substr(line_start, outcome.text.size() - 1 - line_start);
                ASSERT_TRUE(line.starts_with(ERROR_PREFIX)) << outcome.text;
                for (const auto& part : row.error_parts)
                    EXPECT_NE(line.find(part), std::string::npos) << line;
                break;
            }
        }
    }
    EXPECT_FALSE(fs::exists(below_file));
}

// The real program, run with its own HOME so that nothing it creates can touch the user's folders.
class ProgramRun {
  public:
    // Does all the work: starts the program, waits for it and collects its results, so status, out
    // and err are final once the object exists. Throws if the program cannot be started.
    ProgramRun(const std::vector<std::string>& args, const fs::path& home) {
        std::vector<std::string> env_words;
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view word = *entry;
            // Both are dropped so that the caller's settings cannot steer the run. HOME is added
            // again below, and leaving the old entry in would put the name in the list twice.
            if (word.starts_with("HOME=") || word.starts_with("TELVANE_")) continue;
            env_words.emplace_back(word);
        }
        env_words.push_back("HOME=" + home.string());
        // Should the program ever get past its command line, it must not reach out.
        env_words.push_back("TELVANE_USAGE_URL=http://127.0.0.1:9/usage");
        env_words.push_back("TELVANE_VERSION_URL=https://127.0.0.1:9/Telvane.txt");

        // By convention the first argument is the program itself; the words under test follow it.
        std::vector<std::string> argv_words{TELVANE_BINARY};
        argv_words.insert(argv_words.end(), args.begin(), args.end());

        // Output goes to files in a folder apart from home, so entries_below(home) sees nothing
        // made by the test itself. Files also spare the wait loop from draining pipes, which could
        // fill up and stall the child.
        const fs::path out_file = _output / "stdout";
        const fs::path err_file = _output / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // These opens happen in the child, on descriptors 1 and 2. O_CREAT makes both files exist
        // even if the program prints nothing.
        posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        // The two pointer vectors are temporaries that live until the end of this full expression,
        // which covers the call. The strings they point into belong to argv_words and env_words.
        const int spawned = posix_spawn(&pid, TELVANE_BINARY, &actions, nullptr, pointers(argv_words).data(),
                                        pointers(env_words).data());
        // Comes before the check so that the actions are released on failure too. posix_spawn
        // reports failure through its return value, and pid means nothing unless that is 0.
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("cannot start " + std::string(TELVANE_BINARY));

        int wait_status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // With WNOHANG, waitpid returns 0 while the child is still running, so the loop polls
        // about every 10 ms and can give up after 20 seconds. A plain blocking wait would hang the
        // test run if the program started serving.
        while (waitpid(pid, &wait_status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                // Blocks until the killed child is reaped, so no zombie remains and wait_status is
                // filled in.
                waitpid(pid, &wait_status, 0);
                ADD_FAILURE() << "the program did not end by itself";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // An exit code of 2 is stored as 2. A child ended by a signal, including the kill above,
        // gives -1, which no real exit code can equal.
        status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
        // Read only after the child has ended, when its output is complete.
        out = test::read_text_file(out_file);
        err = test::read_text_file(err_file);
    }

    int status = -1;
    std::string out;
    std::string err;

  private:
    // Builds the null-terminated array that posix_spawn expects. The pointers lead into the
    // strings of `words`, so they hold only while that vector and its strings stay alive and
    // unchanged.
    static std::vector<char*> pointers(std::vector<std::string>& words) {
        std::vector<char*> result;
        for (auto& word : words)
            result.push_back(word.data());
        result.push_back(nullptr);
        return result;
    }

    // Although declared last, it is initialised before the constructor body runs, which builds the
    // output paths from it.
    test::TempDir _output;
};

// Lists files and folders at every depth, relative to `folder`: a file x inside chosen gives
// "chosen" and "chosen/x". The iteration order is unspecified, so a caller expecting several
// entries would have to sort them.
std::vector<std::string> entries_below(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.push_back(fs::relative(entry.path(), folder).string());
    }
    return names;
}

// Turns each run of spaces and line breaks into one space and trims the ends, so "a\n   b "
// becomes "a b". A help text that is wrapped over several lines can then be found as one string.
std::string collapse_whitespace(const std::string& text) {
    std::istringstream in(text);
    std::string word, out;
    while (in >> word)
        out += (out.empty() ? "" : " ") + word;
    return out;
}

TEST(CommandLineTest, ProgramRejectsABadOptionWithStatus2AndLogsNothing) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--loglimit", "31"}, range_error("loglimit", 30, "31")},
        {{"--allowed_origins", "null"},
         "argument --allowed_origins: 'null' is not a web origin (http://host[:port] or "
         "https://host[:port])"},
        {{"--allowed_hosts", "evil.example:80"},
         "argument --allowed_hosts: 'evil.example:80' is not a host name or IP address"},
    };
    for (const auto& [bad, error] : cases) {
        SCOPED_TRACE(joined(bad));
        // A fresh home for each case, so a folder left by one cannot satisfy or spoil the listing
        // check of the next.
        test::TempDir home;
        const fs::path log_folder = home / "chosen";
        // A free port first: had the bad option been taken, the program would not hold 32000.
        std::vector<std::string> words{"--port", std::to_string(test::free_loopback_port()), "--logdirectory",
                                       log_folder.string()};
        // The bad words go last, so the log folder option has been handled before the error. The
        // check for "chosen" below relies on this order.
        words.insert(words.end(), bad.begin(), bad.end());
        ProgramRun run(words, home.path());

        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with(USAGE_START)) << run.err;
        // Matching the end of stderr also proves that nothing was printed after the error line.
        EXPECT_TRUE(run.err.ends_with(std::string(ERROR_PREFIX) + error + "\n")) << run.err;
        // The log directory's validator ran (it creates the folder), but no log was opened or written.
        EXPECT_EQ(entries_below(home.path()), std::vector<std::string>{"chosen"});
        EXPECT_EQ(run.err.find(") - "), std::string::npos) << run.err;
    }
}

TEST(CommandLineTest, ProgramHelpListsTheVisibleOptionsAndExits0) {
    test::TempDir home;
    for (const char* word : {"--help", "-h"}) {
        SCOPED_TRACE(word);
        ProgramRun run({word}, home.path());

        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.out.starts_with(USAGE_START)) << run.out;
        const std::string flat = collapse_whitespace(run.out);
        for (const char* text : {gateway::ARGS_DESCRIPTION,
                                 gateway::HELP_PORT,
                                 gateway::HELP_IP_ADDRESS,
                                 gateway::HELP_DEBUG,
                                 gateway::HELP_LOGLIMIT,
                                 gateway::HELP_LOGDIRECTORY,
                                 gateway::HELP_ALLOWED_ORIGINS,
                                 gateway::HELP_ALLOWED_HOSTS,
                                 gateway::HELP_USAGE_BEACON,
                                 gateway::HELP_UPGRADE_CHECK,
                                 gateway::HELP_CHECK,
                                 "--usage_beacon USAGE_BEACON",
                                 "--upgrade_check UPGRADE_CHECK",
                                 "--check",
                                 "--port PORT",
                                 "--ip_address IP_ADDRESS",
                                 "--debug [DEBUG]",
                                 "--loglimit LOGLIMIT",
                                 "--logdirectory LOGDIRECTORY",
                                 "--allowed_origins ALLOWED_ORIGINS",
                                 "--allowed_hosts ALLOWED_HOSTS"}) {
            EXPECT_NE(flat.find(text), std::string::npos) << text;
        }
        EXPECT_EQ(run.out.find("--dev"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("--production"), std::string::npos) << run.out;
        EXPECT_TRUE(entries_below(home.path()).empty());
    }
}

}  // namespace
}  // namespace telvane
