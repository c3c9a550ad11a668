// Joins the layers: registers with each lower layer the receivers, sinks and hooks
// that the layers above it provide, so that frames and bytes travel up without a
// lower layer naming a higher one. Run once before anything starts; running it
// again changes nothing.
#pragma once

void wire_layers();
