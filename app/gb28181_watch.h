// The GB28181 platform settings of each group (local SIP port, server address
// and port, ids, password, registration and Keepalive times) as its agent runs with them: a
// change made while the unit runs rebuilds the group, so that its agent ends its
// registration and registers with the platform as now set.
#pragma once

// Notes the group's platform settings as its agent starts with them (main
// thread, just before the group's outputs start).
void gb28181_platform_noted(int group);
// Whether the group's platform settings differ from those noted; a change is
// reported once. Timer thread.
bool gb28181_platform_changed(int group);
