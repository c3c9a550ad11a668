// Whether this process runs inside the sandbox that stands for the unit on a PC.
// The PC build refuses to touch the machine (clock, reboot, shell commands, the
// watchdog) outside it; the unit's own build has no sandbox and always runs.
#pragma once

// True inside sandbox/run (the marker file exists), and always on the unit's build.
bool inside_sandbox();

// The message and exit for a PC build started outside the sandbox: prints
// "encoderd: not inside the sandbox; ..." and returns false; true when inside.
bool require_sandbox(const char* program);
