// Whether a live route of a stream serves its viewer: a route whose output is
// switched off answers 404, one whose stream's encoder failed to start answers 503
// with the reason, so that players and monitors see the failure at once; a stream
// that is being built keeps its viewers waiting for the first frames.
#pragma once

#include <string>

enum class live_route_kind { ts, jpg, mjpg, hls, flv, priv, fmp4 };

// The whole response that refuses a viewer of the stream id (0-15) on a route of the
// kind; empty when the route serves (or waits for the stream's restart).
std::string live_route_refusal(int stream, live_route_kind kind);
