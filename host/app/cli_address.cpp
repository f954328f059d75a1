// endpoint_address (cli.h): the syntax of --listen and --peer, checked before
// anything is resolved, so that a mistyped address is a usage error and not
// a call to another machine.
#include <arpa/inet.h>
#include <ctype.h>

#include <string>

#include "app/cli.h"

namespace {

// Empty when `text` is a port from `lowest` to 65535.
std::string check_port(const std::string &text, long lowest) {
    const std::string range = "a port from " + std::to_string(lowest) + " to 65535";
    if (text.empty()) return "wants " + range + " after the last ':'";
    if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return "wants " + range + ", not '" + text + "'";
    const long port = strtol(text.c_str(), nullptr, 10);
    if (port < lowest || port > 65535) return "wants " + range + ", not " + text;
    return "";
}

bool is_host_name(const std::string &host) {
    if (host.empty() || host.size() > 253) return false;
    size_t label = 0;
    for (size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            if (label == 0 || label > 63 || host[i - 1] == '-' || host[i - label] == '-') return false;
            label = 0;
        } else if (isalnum(static_cast<unsigned char>(host[i])) || host[i] == '-') {
            ++label;
        } else {
            return false;
        }
    }
    return true;
}

// Empty when `host` is a dotted IPv4 address or a host name that no resolver
// takes for a number.
std::string check_unbracketed_host(const std::string &host) {
    if (host.find(':') != std::string::npos) return "an IPv6 address goes in brackets: [" + host + "]:PORT";
    in_addr v4;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return "";
    if (inet_aton(host.c_str(), &v4) != 0 || host.find_first_not_of("0123456789.") == std::string::npos)
        return "'" + host + "' is not an IPv4 address: it wants four numbers from 0 to 255 (198.18.0.1)";
    if (!is_host_name(host)) return "'" + host + "' is neither an IP address nor a host name";
    return "";
}

std::string check_endpoint(const std::string &text, bool listen) {
    const std::string form = listen ? "[ADDR:]PORT" : "HOST:PORT";
    const long lowest = listen ? 0 : 1;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return "wants [IPV6]:PORT, not '" + text + "'";
        const std::string host = text.substr(1, close - 1);
        in6_addr v6;
        if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return "'" + host + "' is not an IPv6 address";
        return check_port(text.substr(close + 2), lowest);
    }
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        if (listen) return check_port(text, lowest);
        return "wants " + form + ", not '" + text + "'";
    }
    if (colon == 0) return "wants " + form + ", not '" + text + "'";
    const std::string host = text.substr(0, colon);
    const std::string bad_host = check_unbracketed_host(host);
    if (!bad_host.empty()) return bad_host;
    return check_port(text.substr(colon + 1), lowest);
}

}  // namespace

CLI::Validator endpoint_address(bool listen) {
    return CLI::Validator([listen](std::string &text) { return check_endpoint(text, listen); }, "");
}
