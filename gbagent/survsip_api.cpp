// The exported C functions of libsurvsip: a registry of agents by handle (1, 2, 3,
// ... never reused). A call copies the agent's reference out under the registry's
// lock and works on it without the lock, so a concurrent delete only drops the
// registry's reference.
#include "gbagent/survsip.h"

#include "gbagent/manager.h"
#include "gbagent/sync_map.h"

#include <cstdio>
#include <memory>

__attribute__((visibility("default"))) sync_map<int, std::shared_ptr<manager>> g_manager_sps;

namespace {

// Agents are created from one thread of the caller.
int next_handle = 1;

std::shared_ptr<manager> agent(int handle)
{
    std::shared_ptr<manager> found;
    g_manager_sps.find(handle, found);
    return found;
}

} // namespace

extern "C" {

int GB28181_version(char* out)
{
    if (out)
        std::sprintf(out, "v:%s", "1.0");
    return 0;
}

int GB28181_new(void)
{
    const int handle = next_handle++;
    g_manager_sps.insert(handle, std::make_shared<manager>());
    return handle;
}

int GB28181_setVideoCodecid(int handle, const char*)
{
    // The packer writes H.264 whatever the session text names.
    return agent(handle) ? 0 : -1;
}

int GB28181_setLocalPort(int handle, int port)
{
    std::shared_ptr<manager> found = agent(handle);
    return found ? found->sip().set_local_port(port) : -1;
}

// The last argument, once reserved, carries the count of unanswered Keepalives
// after which the agent registers again (the group's gb28181_hbt_max_count); 0
// keeps the default of 3.
int GB28181_start(int handle, const char* server_addr, const char* server_port, const char* server_id,
                  const char* user_id, const char* password, int, int hbt_max_count)
{
    std::shared_ptr<manager> found = agent(handle);
    if (!found)
        return -1;
    found->sip().hbt_max_count(hbt_max_count > 0 ? hbt_max_count : 3);
    return found->logon(server_addr, server_port, server_id, user_id, password) == 0 ? 0 : -1;
}

int GB28181_registertime(int handle, int seconds)
{
    std::shared_ptr<manager> found = agent(handle);
    return found ? found->registertime(seconds) : -1;
}

int GB28181_heartbeattime(int handle, int seconds)
{
    std::shared_ptr<manager> found = agent(handle);
    return found ? found->heartbeattime(seconds) : -1;
}

int GB28181_getstate(int handle)
{
    std::shared_ptr<manager> found = agent(handle);
    return found ? found->getstate() : -1;
}

int GB28181_pushvideo(int handle, const char* data, int length, unsigned int ts, unsigned int ts2)
{
    std::shared_ptr<manager> found = agent(handle);
    if (!found || !data || length <= 0)
        return -1;
    return found->pushvideo(const_cast<char*>(data), length, ts, ts2);
}

int GB28181_pushaudio(int handle, const char* data, int length, unsigned int ts, unsigned int ts2)
{
    std::shared_ptr<manager> found = agent(handle);
    if (!found || !data || length <= 0)
        return -1;
    return found->pushaudio(const_cast<char*>(data), length, ts, ts2);
}

int GB28181_stop(int handle)
{
    std::shared_ptr<manager> found = agent(handle);
    if (!found)
        return -1;
    return found->logout() == 0 ? 0 : -1;
}

int GB28181_delete(int handle)
{
    std::shared_ptr<manager> gone;
    if (g_manager_sps.find_erase(handle, gone) != 0)
        return -1;
    return 0;
}
}
