// Returns netutil_helper's result unchanged, tying media code to netutil.
extern "C" int netutil_helper();
extern "C" int media_frames() { return netutil_helper(); }
