/*
 * Makes an APK by writing a small AndroidManifest.xml beside the target and having aapt package it
 * against the framework resources. The check for those two inputs is separate and is not repeated
 * by the build, so a test asks for it first.
 */
#include "support/apk_builder.hpp"

#include <unistd.h>

#include <stdexcept>

#include "support/net_namespace.hpp"
#include "support/test_support.hpp"

namespace telvane::test {

namespace fs = std::filesystem;

std::optional<std::string> apk_builder_unavailable() {
    for (const std::string& needed : {AAPT, FRAMEWORK_RES})
        if (::access(needed.c_str(), R_OK) != 0)
            return "needs " + needed + " (apt install aapt android-framework-res)";
    return std::nullopt;
}

void build_apk(const fs::path& apk, const std::string& package, int version_code,
               const std::string& version_name) {
    // The scratch folder takes the APK's whole file name: `x/app.apk` uses `x/app.apk.manifest/`,
    // so APKs with different names can share a folder.
    const fs::path manifest =
        apk.parent_path() / (apk.filename().string() + ".manifest") / "AndroidManifest.xml";
    fs::create_directories(manifest.parent_path());
    write_text_file(manifest,
                    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<manifest xmlns:android=\"http://schemas.android.com/apk/res/android\"\n"
                    "    package=\"" +
                        package + "\" android:versionCode=\"" + std::to_string(version_code) +
                        "\" android:versionName=\"" + version_name +
                        "\">\n"
                        "    <uses-sdk android:minSdkVersion=\"24\" />\n"
                        "</manifest>\n");
    const RunResult built = run_program(
        {AAPT, "package", "-f", "-M", manifest.string(), "-I", FRAMEWORK_RES, "-F", apk.string()});
    // Done before the status is looked at, so the scratch folder also goes when aapt reports an
    // error.
    fs::remove_all(manifest.parent_path());
    if (built.status != 0) throw std::runtime_error("aapt package failed: " + built.output);
}

}  // namespace telvane::test
