// The answer of a device operation: a body (text, map or list) and an HTTP status.
#pragma once

#include <nlohmann/json.hpp>

#include "util/constants.hpp"

namespace telvane::util {

struct ResultPair {
    nlohmann::ordered_json body;
    int status = SUCCESS_CODE;
};

}  // namespace telvane::util
