// The recording routes of the web API: the record list (/get_record_files) and the
// recording parameters that /set_time and /set_misc act on (start or stop a
// recording, mount or unmount the disk, delete every recording or one).
#pragma once

#include "web/api_request.h"

// /get_record_files: the XML declaration and the recorder's record list.
bool api_get_record_files(const api_request& request, api_reply& reply);
// The recording parameters of /set_time and /set_misc, in their order: file_record,
// mount_disk, rm_record_file, rm_one_record_file. The reply lines of the keys
// refused ("file_record: refused: no disk"), or "" when all were taken.
std::string apply_record_params(const api_params& params);
