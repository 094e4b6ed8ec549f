/*
 * Builds the connectors' HTTP requests and hands them to send_http_request. GET and POST both go
 * through connector_request, which sets the limits and network rules in one place; a form POST
 * encodes its pairs and then takes the POST path.
 */
#include "oauth/connector_http.h"

namespace qm {

HttpRequest connector_request(const ConnectorHttpClient& client, std::string method, std::string url,
                              HttpHeaders headers, std::optional<std::string> body)
{
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.timeout = client.total_timeout;
    request.connect_timeout = client.connect_timeout;
    request.user_agent = std::string(CONNECTOR_USER_AGENT);
    // Fixed here and not read from the client, so its settings cannot relax them.
    request.https_only = true;
    request.public_addresses_only = true;
    request.body_limit = client.body_limit;
    // Asked for on each request; the local copy is then moved from, field by field.
    auto overrides = connector_network_overrides();
    request.ca_bundle = std::move(overrides.ca_bundle);
    request.resolve = std::move(overrides.resolve);
    request.connect_to = std::move(overrides.connect_to);
    return request;
}

Result<HttpResponse, HttpFailure> connector_get(const ConnectorHttpClient& client, std::string url, HttpHeaders headers)
{
    return send_http_request(connector_request(client, "GET", std::move(url), std::move(headers)));
}

Result<HttpResponse, HttpFailure> connector_post(const ConnectorHttpClient& client, std::string url,
                                                 HttpHeaders headers, std::string body)
{
    return send_http_request(connector_request(client, "POST", std::move(url), std::move(headers), std::move(body)));
}

Result<HttpResponse, HttpFailure> connector_post_form(const ConnectorHttpClient& client, std::string url,
                                                      HttpHeaders headers, const FormPairs& pairs)
{
    // Appended without looking for an existing entry, so a caller that passes its own Content-Type
    // would end up with two.
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return connector_post(client, std::move(url), std::move(headers), form_encode(pairs));
}

}  // namespace qm
