// Files served from a folder: safe path resolution and content types.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace telvane::http {

// The path that `relative` names below `folder`, or nothing when it would lead outside the
// folder (through "..", an absolute path or a link that points elsewhere).
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& folder,
                                                    std::string_view relative);

// The content type for a file, from its extension.
std::string content_type_for(const std::filesystem::path& file);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& file);

}  // namespace telvane::http
