#include "gbagent/manager.h"

#include "gbagent/agent_log.h"

manager::~manager()
{
    // The event thread reaches the room through on_call: it ends before the room goes.
    sip_.stop_events();
}

int manager::logon(const char* server_addr, const char* server_port, const char* server_id, const char* device_id,
                   const char* password)
{
    // The password never reaches the log.
    log_info("logon proxy_ip:%s proxy_port:%s idproxy:%s id:%s pwd:%s", server_addr ? server_addr : "",
             server_port ? server_port : "", server_id ? server_id : "", device_id ? device_id : "",
             password && password[0] ? "***" : "");
    sip_.set_sip_handler(this);
    return sip_.logon(server_addr, server_port, server_id, device_id, password);
}

int manager::logout()
{
    log_info("logout");
    return sip_.logout();
}
