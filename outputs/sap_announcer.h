// SAP announcements of the multicast outputs.
#pragma once

void sap_init();
