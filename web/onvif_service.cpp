#include "web/onvif_service.h"

#include <ctime>

#include "core/settings.h"
#include "network/iface_query.h"
#include "web/onvif_device.h"
#include "web/onvif_media.h"
#include "web/onvif_soap.h"
#include "web/onvif_wsse.h"
#include "web/web_settings.h"

namespace {

enum class service_kind { device, media, other };

const char k_content_type[] = "application/soap+xml; charset=utf-8";

bool serve(service_kind kind, const http_params& params, http_reply& reply, const std::string& user,
           uint32_t local_ip)
{
    if (g_system_config.onvif_enable == 0)
        return true;
    std::string output = onvif_xml_declaration;
    std::string body;
    if (find_param(params, "xml", body)) {
        const std::string address = ip_to_string(local_ip);
        const bool may_change = onvif_may_change(user, body);
        switch (kind) {
        case service_kind::device:
            if (!onvif_device_service(output, body, address, may_change))
                onvif_media(output, body, address, may_change);
            break;
        case service_kind::media: onvif_media(output, body, address, may_change); break;
        case service_kind::other: onvif_other(output, body, address); break;
        }
    }
    reply.first = k_content_type;
    reply.second = std::move(output);
    return true;
}

} // namespace

bool onvif_may_change(const std::string& user, const std::string& body)
{
    return !user.empty() || web_setting_no_auth() || onvif_username_token_ok(body, time(nullptr));
}

void onvif_service::register_routes()
{
    service_->add_route("/onvif/services", device_service);
    service_->add_route("/onvif/device_service", device_service);
    service_->add_route("/onvif/Media", media_service);
    service_->add_route("/onvif/imaging", other_service);
    service_->add_route("/onvif/events", other_service);
    service_->add_route("/onvif/ptz", other_service);
}

bool onvif_service::device_service(const std::string&, http_params params, http_reply& reply, const std::string& user,
                                   const std::string&, uint64_t, int, uint32_t local_ip)
{
    return serve(service_kind::device, params, reply, user, local_ip);
}

bool onvif_service::media_service(const std::string&, http_params params, http_reply& reply, const std::string& user,
                                  const std::string&, uint64_t, int, uint32_t local_ip)
{
    return serve(service_kind::media, params, reply, user, local_ip);
}

bool onvif_service::other_service(const std::string&, http_params params, http_reply& reply, const std::string& user,
                                  const std::string&, uint64_t, int, uint32_t local_ip)
{
    return serve(service_kind::other, params, reply, user, local_ip);
}
