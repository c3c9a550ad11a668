#include "web/api_records.h"

#include "outputs/disk_recorder.h"

bool api_get_record_files(const api_request& request, api_reply& reply)
{
    reply.first = "text/xml";
    reply.second = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + record_file_list();
    return true;
}

namespace {
// How long a start or stop request waits for the recorder to apply it (a disk
// that no file system mounts takes a few mount attempts).
constexpr int record_answer_limit_ms = 30000;
} // namespace

std::string apply_record_params(const api_params& params)
{
    std::string refused;
    uint32_t value = 0;
    if (api_uint(params, "file_record", value)) {
        const std::string why = record_request_wait(value ? 1 : 0, record_answer_limit_ms);
        if (!why.empty())
            refused += "file_record: refused: " + why;
    }
    if (api_uint(params, "mount_disk", value))
        mount_request(value ? 1 : 0);
    if (api_uint(params, "rm_record_file", value) && value)
        web_remove_records();
    const std::string* name = api_find(params, "rm_one_record_file");
    if (name && !name->empty())
        web_remove_record(*name);
    return refused;
}
