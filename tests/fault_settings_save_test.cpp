// A save of the settings file cut off half-way: the phone leaves as the file arrives or before it
// is renamed into place, or the rename is refused. The settings file on the phone is then the old
// one, whole, and a later save puts the new one there whole. The real adb and a simulated phone.
#include "device/device_settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adb/adb_interface.hpp"
#include "device/constants.hpp"
#include "device/consumer_logger.hpp"
#include "device/strings.hpp"
#include "support/recording_sink.hpp"
#include "support/sim_phone.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

const std::string FOLDER = device::PHONE_STORAGE_PATH;
const std::string SETTINGS_FILE = FOLDER + device::PHONE_CONFIG_NAME;
const std::string PART_FILE = SETTINGS_FILE + ".part";

// One simulator for the file; each case brings a settings object of its own.
class SettingsSaveFaultTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (test::SimPhone::available()) phone = new test::SimPhone();
    }
    static void TearDownTestSuite() {
        delete phone;
        phone = nullptr;
    }

    void SetUp() override {
        if (!phone) GTEST_SKIP() << "needs " << test::REAL_ADB << " and " << test::PYTHON;
        ASSERT_FALSE(phone->serial().empty()) << "the simulator did not come up";
        serial = phone->serial();
        sink = std::make_shared<test::RecordingSink>();
        logger = std::make_shared<spdlog::logger>("settings_save_fault_test", sink);
        consumer = std::make_shared<device::ConsumerLogger>();
        adb = std::make_shared<adb::AdbInterface>(serial, test::REAL_ADB, logger);
        settings = std::make_shared<device::DeviceSettings>(serial, consumer, logger, loop.get_executor(),
                                                            test::storage_folder());
    }

    bool save() { return test::run_on_private_loop(settings->save_settings(*adb)); }

    // The file's content; empty when it does not exist or is a folder.
    std::string on_phone(const std::string& path) const {
        const auto file = phone->request("GET", "file?path=" + path);
        return file["exists"] == true && file["dir"] == false ? file["content"].get<std::string>() : "";
    }

    static test::SimPhone* phone;
    std::string serial;
    boost::asio::io_context loop;
    std::shared_ptr<test::RecordingSink> sink;
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<device::ConsumerLogger> consumer;
    std::shared_ptr<adb::AdbInterface> adb;
    std::shared_ptr<device::DeviceSettings> settings;
};

test::SimPhone* SettingsSaveFaultTest::phone = nullptr;

TEST_F(SettingsSaveFaultTest, AnInterruptedSaveLeavesTheOldFileWholeAndTheNextSaveTheNewOne) {
    struct Case {
        std::string name;
        std::function<void()> arrange;  // just before the save
        bool leaves;                    // the phone is gone after the save and is plugged in again
    };
    const std::vector<Case> cases = {
        {"the phone leaves as the file arrives",
         [] {
             phone->post("knobs", {{"unplug_on", "SEND " + PART_FILE}});
         },
         true},
        {"the phone leaves before the rename",
         [] {
             phone->post("knobs", {{"unplug_on", ":mv "}});
         },
         true},
        {"the rename is refused",
         [&] {
             // A folder where the pushed file is to be renamed from: the push lands inside it and
             // the rename of a folder over the settings file fails.
             const std::string mkdir =
                 test::REAL_ADB + " -s " + serial + " shell mkdir " + PART_FILE + " >/dev/null 2>&1";
             ASSERT_EQ(std::system(mkdir.c_str()), 0);
             ASSERT_EQ(phone->request("GET", "file?path=" + PART_FILE)["dir"], true);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        phone->request("DELETE", "file?path=" + PART_FILE);
        settings->set_vnc_password("old secret");
        ASSERT_TRUE(save()) << ::testing::PrintToString(consumer->get_list());
        const std::string old_file = on_phone(SETTINGS_FILE);
        ASSERT_NE(old_file.find("vnc_password = old secret\n"), std::string::npos) << old_file;
        ASSERT_EQ(phone->request("GET", "file?path=" + PART_FILE)["exists"], false) << "renamed into place";

        settings->set_vnc_password("new secret");
        c.arrange();
        EXPECT_FALSE(save()) << "a save that did not reach the settings file failed";
        const std::string failed =
            fmt::format(device::LOG_SETTINGS_FILE_PUSH_ERROR, device::PHONE_CONFIG_NAME, serial);
        EXPECT_TRUE(sink->holds({spdlog::level::err, failed}));
        EXPECT_EQ(consumer->get_list().back(), failed);
        EXPECT_EQ(phone->state()["state"], c.leaves ? "unplugged" : "online");
        if (c.leaves) phone->post("plug");
        EXPECT_EQ(on_phone(SETTINGS_FILE), old_file);

        // Once the cause is gone, the next save replaces the whole file.
        phone->request("DELETE", "file?path=" + PART_FILE);
        ASSERT_TRUE(save()) << ::testing::PrintToString(consumer->get_list());
        std::string new_file = old_file;
        for (auto at = new_file.find("old secret"); at != std::string::npos; at = new_file.find("old secret"))
            new_file.replace(at, 10, "new secret");
        EXPECT_EQ(on_phone(SETTINGS_FILE), new_file);
        EXPECT_FALSE(std::filesystem::exists(settings->host_copy_path()))
            << "the host copy holds the password";
    }
}

}  // namespace
}  // namespace telvane
