#include "outputs/sap_announcer.h"

// Stand-in until the SAP announcer is built: announces nothing.
void sap_init() {}
