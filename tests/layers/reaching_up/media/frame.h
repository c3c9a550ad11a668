// A pipeline header that names the web server.
#include "web/web_server.h"
#include "core/settings.h"
