/*
 * Answers SOAP requests on the registered ONVIF paths. Each path handler picks a kind and hands
 * the request's parameters, verified user, session and address to one shared routine. That routine
 * takes the SOAP body from the parameters, settles once whether changes are allowed, and lets the
 * matching dispatcher append to the output string. The dispatcher's result then decides between a
 * normal reply, a fault and a challenge sent straight to the session.
 */
#include "web/onvif_service.h"

#include <ctime>
#include <functional>

#include "core/settings.h"
#include "network/iface_query.h"
#include "web/http_auth.h"
#include "web/onvif_device.h"
#include "web/onvif_media.h"
#include "web/onvif_soap.h"
#include "web/onvif_wsse.h"
#include "web/web_send.h"
#include "web/web_settings.h"

namespace {

const char k_content_type[] = "application/soap+xml; charset=utf-8";

} // namespace

bool onvif_may_change(const std::string& user, const std::string& body)
{
    // The token check stands last because an accepted digest uses up its nonce: a second call with
    // the same digest body returns false. So serve asks once and passes the answer on.
    return !user.empty() || web_setting_no_auth() || onvif_username_token_ok(body, time(nullptr));
}

bool onvif_service::serve(kind which, const http_params& params, http_reply& reply, const std::string& user,
                          uint64_t session, uint32_t local_ip) const
{
    // When switched off, the request still counts as handled and reply stays as the caller passed
    // it.
    if (g_system_config.onvif_enable == 0)
        return true;
    std::string output = onvif_xml_declaration;
    std::string body;
    onvif_result result = onvif_result::none;
    if (find_param(params, "xml", body)) {
        const std::string address = ip_to_string(local_ip);
        const bool may_change = onvif_may_change(user, body);
        switch (which) {
        case kind::device:
            result = onvif_device_service(output, body, address, may_change);
            // A result of none means nothing was written, so output still holds just the XML
            // declaration when the media dispatcher gets its turn.
            if (result == onvif_result::none)
                result = onvif_media(output, body, address, may_change);
            break;
        case kind::media: result = onvif_media(output, body, address, may_change); break;
        case kind::other: result = onvif_other(output, body, address); break;
        }
    }
    // A request that names no operation of this unit gets a fault, never an empty reply.
    if (result == onvif_result::none && !body.empty())
        onvif_action_not_supported(output);
    if (result == onvif_result::not_authorized && sender_ && body.find("UsernameToken") == std::string::npos) {
        // HTTP clients then answer the challenge with Digest credentials; a client
        // that sent a WS-Security token gets the NotAuthorized fault.
        web_send_parts(sender_, session, http_unauthorized_reply(false));
        // The challenge goes out on the session itself and the marker in reply.first says so; the
        // text collected in output is dropped.
        reply.first = http_reply_already_sent;
        return true;
    }
    reply.first = k_content_type;
    reply.second = std::move(output);
    return true;
}

void onvif_service::register_routes()
{
    auto bound = [this](bool (onvif_service::*handler)(const http_route_request&, http_reply&)) {
        // The lambda keeps the raw this pointer, so the object must outlive the routes it
        // registers.
        return http_handler([this, handler](const http_route_request& request, http_reply& reply) {
            return (this->*handler)(request, reply);
        });
    };
    service_->add_route("/onvif/services", bound(&onvif_service::device_service));
    service_->add_route("/onvif/device_service", bound(&onvif_service::device_service));
    service_->add_route("/onvif/Media", bound(&onvif_service::media_service));
    service_->add_route("/onvif/imaging", bound(&onvif_service::other_service));
    service_->add_route("/onvif/events", bound(&onvif_service::other_service));
    service_->add_route("/onvif/ptz", bound(&onvif_service::other_service));
}

bool onvif_service::device_service(const http_route_request& request, http_reply& reply)
{
    return serve(kind::device, request.params, reply, request.user, request.session_id, request.local_address);
}

bool onvif_service::media_service(const http_route_request& request, http_reply& reply)
{
    return serve(kind::media, request.params, reply, request.user, request.session_id, request.local_address);
}

bool onvif_service::other_service(const http_route_request& request, http_reply& reply)
{
    return serve(kind::other, request.params, reply, request.user, request.session_id, request.local_address);
}
