/*
 * Maps a relative path to a place inside a folder, picks a content type by extension and loads a
 * file into memory. resolve_inside() checks location, not existence; a file that cannot be opened
 * shows up as nullopt from read_whole_file().
 */
#include "http/static_files.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace telvane::http {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_inside(const fs::path& folder, std::string_view relative) {
    // System calls stop at a NUL, so the path checked and the path opened could differ.
    if (relative.find('\0') != std::string_view::npos) return std::nullopt;
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(folder, ec);
    if (ec) return std::nullopt;
    // Symbolic links and ".." are resolved before the comparison: under /srv/static, "a/../b"
    // gives /srv/static/b, while "../etc" gives /srv/etc and is refused.
    const fs::path candidate = fs::weakly_canonical(base / fs::path(relative).relative_path(), ec);
    // An absolute path is refused, not reinterpreted below the folder.
    if (ec || fs::path(relative).has_root_path()) return std::nullopt;
    // Component-wise prefix test, so "/srv/static-other" is not inside "/srv/static".
    auto [base_end, candidate_it] =
        std::mismatch(base.begin(), base.end(), candidate.begin(), candidate.end());
    // Reaching the base's end means all its components matched; the folder itself also passes.
    if (base_end != base.end()) {
        // A trailing separator of the base shows as one empty final component.
        if (!(std::next(base_end) == base.end() && base_end->empty())) return std::nullopt;
    }
    return candidate;
}

std::string content_type_for(const fs::path& file) {
    static const std::map<std::string, std::string> types{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".md", "text/markdown; charset=utf-8"},
        {".yaml", "application/yaml"},
        {".yml", "application/yaml"},
        {".xml", "application/xml"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".pdf", "application/pdf"},
        {".wasm", "application/wasm"},
    };
    // Only the last extension counts, in any case: "A.PNG" is image/png, "a.tar.gz" falls to the
    // default.
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto found = types.find(extension);
    return found == types.end() ? "application/octet-stream" : found->second;
}

std::optional<std::string> read_whole_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    // An empty file sets failbit on out, not on in, so it yields an empty string instead of
    // nullopt.
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

}  // namespace telvane::http
