#include <web/web_server.h>
#include <core/ring.h>
