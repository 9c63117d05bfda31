// The gateway's routes: the device resource, the static files, the screen route's plain GET and
// the root resource, for the generic router.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"

namespace telvane::workbench {
class PhoneInput;
class Screenshot;
}  // namespace telvane::workbench

namespace telvane::rest {

class Devices;
class Root;

// The workbench's parts of a device, for the actions they take; a route whose part is missing
// goes to the device resource like any other action.
struct Workbench {
    const workbench::PhoneInput* input = nullptr;
    const workbench::Screenshot* screenshot = nullptr;
};

class RestRoutes final : public http::RouteTable {
  public:
    // Files under /static/ are served from `static_directory`. The resources must outlive the
    // table.
    RestRoutes(Devices& devices, Root& root, bool debug, std::filesystem::path static_directory,
               Workbench workbench = {})
        : _devices(devices),
          _root(root),
          _debug(debug),
          _static_directory(std::move(static_directory)),
          _workbench(workbench) {}

    std::optional<std::string> moved(const std::string& path) const override;
    std::optional<std::vector<http::beast_http::verb>> methods(const std::string& path) const override;
    http::Response answer(const http::Request& request, const http::Client& client,
                          http::beast_http::verb method, const std::string& path) const override;

    // Every route served, as "METHOD /path" with parameters written {name}, the way the API
    // document lists them; HEAD and OPTIONS, which every route answers, are left out. Written with
    // the same patterns the table routes on; the root resource's paths come from its own tables.
    static std::vector<std::string> routes();

    // The route a request target takes, as routes() writes it ("/devices/{serial}"), for counting
    // requests by route: a bounded set of texts, whatever the path. "other" for a target that is
    // no origin form.
    static std::string route_template(std::string_view target);

    // Whether a request waits on a phone (a screenshot) although its method changes nothing, so
    // that the server handles it where blocking is allowed.
    static bool waits_on_phone(const http::Request& request);

  private:
    Devices& _devices;
    Root& _root;
    bool _debug;
    std::filesystem::path _static_directory;
    Workbench _workbench;
};

}  // namespace telvane::rest
