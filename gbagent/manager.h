// One GB28181 device agent: its SIP signalling and the room of media sessions
// that the platform's calls open. The room goes before the SIP user agent.
#pragma once

#include "gbagent/media_session.h"
#include "gbagent/tiny_sip.h"

class manager : public tiny_sip_handler {
public:
    manager() = default;
    ~manager();

    void on_call(sip_session& record) override { room_.session_join(record); }
    void on_callclose(sip_session& record) override { room_.session_out(record); }
    void on_message(std::string, std::string) override {}

    int logon(const char* server_addr, const char* server_port, const char* server_id, const char* device_id,
              const char* password);
    int logout();
    int getstate() { return sip_.getstate(); }
    int registertime(int seconds) { return sip_.registertime(seconds); }
    int heartbeattime(int seconds) { return sip_.heartbeattime(seconds); }
    int pushvideo(void* data, int length, unsigned ts, unsigned ts2) { return room_.pushvideo(data, length, ts, ts2); }
    int pushaudio(void* data, int length, unsigned ts, unsigned ts2) { return room_.pushaudio(data, length, ts, ts2); }

    tiny_sip& sip() { return sip_; }
    room& media() { return room_; }

private:
    tiny_sip sip_;
    room room_;
};
