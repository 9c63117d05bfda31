/*
 * Gives the Errc values a Boost error category with a name and a fixed text for each code;
 * AdbError reaches it through make_error_code.
 */
#include "adb/error.hpp"

namespace telvane::adb {

namespace {

class Category : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "adb"; }
    std::string message(int value) const override {
        switch (static_cast<Errc>(value)) {
            case Errc::server_not_running:
                return "the adb server is not running";
            case Errc::failed:
                return "the adb server answered FAIL";
            case Errc::protocol_error:
                return "not the adb protocol";
            case Errc::connection_closed:
                return "the adb server closed the connection";
            case Errc::timed_out:
                return "the adb operation passed its time limit";
            case Errc::invalid_server_port:
                return "ANDROID_ADB_SERVER_PORT is not a port number";
        }
        // Reached for a number that matches no Errc, since an error_code can hold any int.
        return "unknown adb error";
    }
};

}  // namespace

// Categories are compared by identity, so all codes must share this one instance.
const boost::system::error_category& error_category() {
    static const Category category;
    return category;
}

}  // namespace telvane::adb
