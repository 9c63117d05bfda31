// Replays saved inputs through a fuzz target without libFuzzer: the seed corpus and the inputs
// that once made the target fail (fuzz/regressions/<target>/). Arguments are files or folders
// (walked recursively, in name order); a folder that does not exist holds no inputs. A failure
// aborts the run with the sanitizer's or the target's message; the last "input:" line names the
// input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "fuzz_support.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> inputs_in(const fs::path& place) {
    std::vector<fs::path> files;
    if (fs::is_regular_file(place)) files.push_back(place);
    if (fs::is_directory(place)) {
        for (const auto& entry : fs::recursive_directory_iterator(place))
            if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const fs::path& file : inputs_in(argv[i])) {
            std::ifstream in(file, std::ios::binary);
            // Exactly the input's size, so that a read past its end is caught by AddressSanitizer.
            const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
            auto input = std::make_unique<std::uint8_t[]>(bytes.size());
            std::copy(bytes.begin(), bytes.end(), input.get());
            std::fprintf(stderr, "input: %s\n", file.c_str());
            LLVMFuzzerTestOneInput(input.get(), bytes.size());
            ++replayed;
        }
    }
    std::fprintf(stderr, "%zu inputs passed\n", replayed);
    // No input at all means a wrong path, not a pass.
    return replayed == 0 ? 1 : 0;
}
