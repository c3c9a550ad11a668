// The reachability test that a stream's push worker waits on before it connects
// (is the push URL's host and port accepting TCP connections now). The network
// layer provides it; the composition code registers it here. A target whose push
// connected a short while ago is taken as reachable without the test: the test's
// own connection would use up a server that takes one client.
#pragma once

#include <functional>

using push_target_check = std::function<bool(const char* url)>;

// Replaces the registered test; an empty function removes it.
void register_push_target_check(push_target_check check);
// The registered test's answer; false while none is registered, so that no push
// connects before the composition code has wired the test in.
bool push_target_reachable(const char* url);
// Notes that a push to url has just connected.
void note_push_target_answered(const char* url);
// Forgets every target noted (tests).
void forget_push_targets_answered();
