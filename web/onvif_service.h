// The ONVIF endpoints of the web server: the device service (with the media
// operations as its fallback), the media service and the imaging, events and PTZ
// paths, all switched by onvif_enable. Operations that change the unit (clock,
// host name, scopes, overlay, reboot) need the web account's credentials: HTTP
// Basic or Digest checked by the server, or a WS-Security UsernameToken in the
// SOAP header, even where the reading operations are public. Such a request
// without credentials is answered with the server's HTTP 401 Digest challenge; one
// with a WS-Security token that does not check out (or with no connection at
// hand) gets a NotAuthorized SOAP fault.
#pragma once

#include <cstdint>
#include <string>

#include "web/http_service.h"

class accept_service;

class onvif_service {
public:
    onvif_service(http_service* service, accept_service* sender) : service_(service), sender_(sender) {}

    // Adds the six ONVIF paths to the exact route map (an existing path keeps its handler).
    void register_routes();

    bool device_service(const http_route_request& request, http_reply& reply);
    bool media_service(const http_route_request& request, http_reply& reply);
    bool other_service(const http_route_request& request, http_reply& reply);

private:
    enum class kind { device, media, other };
    bool serve(kind which, const http_params& params, http_reply& reply, const std::string& user, uint64_t session,
               uint32_t local_ip) const;

    http_service* service_;
    accept_service* sender_;
};

// Whether the request may run a changing operation: user is what the web server
// verified for this request (empty when it verified nothing).
bool onvif_may_change(const std::string& user, const std::string& body);
