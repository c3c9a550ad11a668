#include "web/api_records.h"

#include "outputs/disk_recorder.h"

bool api_get_record_files(const api_request& request, api_reply& reply)
{
    reply.first = "text/xml";
    reply.second = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + record_file_list();
    return true;
}

namespace {
// How long a start waits for the recorder's answer beyond the checks made at
// once: its disk remount takes a moment; a later failure shows in the status.
constexpr int record_answer_limit_ms = 2000;
} // namespace

std::string apply_record_params(const api_params& params)
{
    std::string refused;
    uint32_t value = 0;
    if (api_uint(params, "file_record", value)) {
        if (!value) {
            record_request(0);
        } else {
            const std::string why = record_start_request(record_answer_limit_ms);
            if (!why.empty())
                refused += "file_record: refused: " + why;
        }
    }
    if (api_uint(params, "mount_disk", value))
        mount_request(value ? 1 : 0);
    if (api_uint(params, "rm_record_file", value) && value)
        web_remove_records();
    const std::string* name = api_find(params, "rm_one_record_file");
    if (name && !name->empty()) {
        const std::string why = web_remove_record(*name);
        if (!why.empty())
            refused += std::string(refused.empty() ? "" : "\n") + "rm_one_record_file: refused: " + why;
    }
    return refused;
}
