// The gateway's command line: its options, and reading them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace telvane::gateway {

struct Options {
    int port = 32000;
    std::string ip_address = "127.0.0.1";
    bool debug = false;
    int loglimit = 7;
    std::filesystem::path logdirectory;
    bool dev = false;
    bool production = false;
    // More web origins that may act on the REST API from a browser, serialised
    // ("http://host:port"), and more host names the REST API answers to, lower case.
    std::vector<std::string> allowed_origins;
    std::vector<std::string> allowed_hosts;
    // The two calls out at every start: the usage beacon and the upgrade check.
    bool usage_beacon = true;
    bool upgrade_check = true;
    // --check: run the doctor's checks, print them and exit, without starting the gateway.
    bool check = false;
};

// The outcome of reading the command line without acting on it.
struct ParseOutcome {
    enum class Kind { options, help, error } kind = Kind::options;
    Options options;
    std::string text;  // the help, or the usage summary and error line
};

// Reads the command-line words after the program name; creates the log directory as its
// validator does. Never exits.
ParseOutcome read_args(const std::vector<std::string>& args);

// Reads the command line, sets up logging (not for --check, which writes no log) and returns the
// options. Prints the help and exits with status 0 on -h/--help; prints the usage and an error
// line and exits with status 2 on a rejected option.
Options parse_args(const std::vector<std::string>& args);

}  // namespace telvane::gateway
