/*
 * Turns JSON or ready text into a complete HTTP response, with the JSON route ending in the
 * general one.
 */
#include "http/json_response.hpp"

namespace telvane::http {

std::string to_wire(const nlohmann::ordered_json& body, bool indented) {
    // An indent of -1 keeps the document on one line; invalid UTF-8 becomes U+FFFD instead of
    // throwing.
    return body.dump(indented ? 4 : -1, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Response body_response(std::string body, const std::string& content_type, int status, unsigned version) {
    Response response{static_cast<beast_http::status>(status), version};
    response.set(beast_http::field::content_type, content_type);
    response.body() = std::move(body);
    // Derives Content-Length from the body, so the body is set first.
    response.prepare_payload();
    return response;
}

Response json_response(const nlohmann::ordered_json& body, int status, bool indented, unsigned version) {
    return body_response(to_wire(body, indented), "application/json", status, version);
}

}  // namespace telvane::http
