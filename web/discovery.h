// The WS-Discovery responder ("discover") and the LAN finder ("broadcast").
#pragma once

void discover_start();
void broadcast_start();
