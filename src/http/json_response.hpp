// The wire form of an answer: a JSON document and a line feed, non-ASCII escaped.
#pragma once

#include <nlohmann/json.hpp>

#include "http/http_types.hpp"

namespace telvane::http {

std::string to_wire(const nlohmann::ordered_json& body, bool indented);

Response json_response(const nlohmann::ordered_json& body, int status, bool indented, unsigned version);

// A response with the given body and content type.
Response body_response(std::string body, const std::string& content_type, int status, unsigned version);

}  // namespace telvane::http
