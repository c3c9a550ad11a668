// A request that reboots the unit (/reboot, /reset, ONVIF SystemReboot) has the
// reboot come once its reply has reached the client. The web server installs how
// when it starts; before that, and without a server, the reboot is asked for at once.
#pragma once

void web_reboot_once_answered();
void web_set_reboot_once_answered(void (*how)());
