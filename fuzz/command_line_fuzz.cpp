// The gateway's command line, as anyone may type it, through the reader of its words. The input
// is the words after the program name, separated by NUL bytes.
//
// --logdirectory creates the folder it is given, so every '/' in the words is read as '_' and the
// words are read in a private working folder: whatever they say, folders are only made there.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "gateway/command_line.hpp"
#include "gateway/constants.hpp"
#include "gateway/process_values.hpp"
#include "net/constants.hpp"

using namespace telvane;

namespace {

// The folder where the reader may make folders: made at the first use, removed with its contents
// when the program ends.
const std::string& private_folder() {
    static const std::string made = [] {
        std::string name = (std::filesystem::temp_directory_path() / "telvane-fuzz-XXXXXX").string();
        if (!::mkdtemp(name.data())) std::abort();
        return name;
    }();
    static const int removal = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(private_folder(), ignored);
    });
    static_cast<void>(removal);
    return made;
}

// The private folder is the working folder while this lives, and the caller's again after:
// libFuzzer reads and writes its own files by paths that may be relative.
class InPrivateFolder {
  public:
    InPrivateFolder() : _caller(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (_caller < 0 || ::chdir(private_folder().c_str()) != 0) std::abort();
    }
    ~InPrivateFolder() {
        if (::fchdir(_caller) != 0) std::abort();
        ::close(_caller);
    }
    InPrivateFolder(const InPrivateFolder&) = delete;
    InPrivateFolder& operator=(const InPrivateFolder&) = delete;

  private:
    const int _caller;
};

std::vector<std::string> words_of(std::string_view input) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        std::string word(input.substr(start, end - start));
        std::replace(word.begin(), word.end(), '/', '_');
        words.push_back(std::move(word));
        if (end == input.size()) return words;
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> words =
        size == 0 ? std::vector<std::string>{} : words_of(fuzz::as_text(data, size));
    const InPrivateFolder inside;
    const gateway::ParseOutcome outcome = gateway::read_args(words);
    switch (outcome.kind) {
        case gateway::ParseOutcome::Kind::help:
            FUZZ_CHECK(outcome.text.starts_with("usage: telvane [-h]") && outcome.text.ends_with("\n"));
            FUZZ_CHECK(outcome.text == gateway::read_args({"-h"}).text);
            break;
        case gateway::ParseOutcome::Kind::error:
            // The usage, then one error line naming the program.
            FUZZ_CHECK(outcome.text.starts_with("usage: telvane [-h]") && outcome.text.ends_with("\n"));
            FUZZ_CHECK(outcome.text.find("\ntelvane: error: ") != std::string::npos);
            break;
        case gateway::ParseOutcome::Kind::options: {
            const gateway::Options& options = outcome.options;
            FUZZ_CHECK(options.port >= 1 && options.port <= net::PORT_MAX);
            FUZZ_CHECK(options.loglimit >= 1 && options.loglimit <= gateway::LOG_TIME_LIMIT);
            FUZZ_CHECK(!options.ip_address.empty());
            std::error_code ec;
            FUZZ_CHECK(std::filesystem::is_directory(options.logdirectory, ec) ||
                       options.logdirectory == gateway::process_values().TEMP_STORAGE_PATH);
            break;
        }
    }
    return 0;
}
