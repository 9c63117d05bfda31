// Tiny APKs for the tests that read an APK with aapt: built with Debian's own build tools
// (`aapt package` against android-framework-res's framework-res.apk), holding only a manifest.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace telvane::test {

inline const std::string AAPT = "/usr/bin/aapt";
inline const std::string FRAMEWORK_RES = "/usr/share/android-framework-res/framework-res.apk";

// Why APKs cannot be built here (aapt or framework-res.apk missing), or nothing.
std::optional<std::string> apk_builder_unavailable();

// Builds `apk` with the package name and version; throws std::runtime_error with aapt's output
// when it fails.
void build_apk(const std::filesystem::path& apk, const std::string& package, int version_code = 7,
               const std::string& version_name = "1.2.3");

}  // namespace telvane::test
