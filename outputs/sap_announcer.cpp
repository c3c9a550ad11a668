#include "outputs/sap_announcer.h"

void sap_init() {}
