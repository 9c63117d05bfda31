// The answer of a device operation: a body (text, map or list) and an HTTP status.
#pragma once

#include <nlohmann/json.hpp>

#include "settings.hpp"

namespace telvane {

struct ResultPair {
    nlohmann::ordered_json body;
    int status = SUCCESS_CODE;
};

}  // namespace telvane
