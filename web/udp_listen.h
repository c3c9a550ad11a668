// The socket both discovery services listen on: UDP, close-on-exec, with address
// reuse, bound to every local address at one port.
#pragma once

// The socket, or -1 when it cannot be made or bound.
int udp_listen_any(int port);
